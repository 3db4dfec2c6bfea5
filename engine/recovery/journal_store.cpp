#include "engine/recovery/journal_store.h"

#include "engine/log/tunnel_log.h"

namespace norvane::recovery {

bool JournalWriter::Begin(SessionJournal::Mode mode) {
  journal_ = SessionJournal{};
  journal_.mode = mode;
  active_ = true;
  return Flush();
}

bool JournalWriter::Flush() {
  if (store_.Write(FormatJournal(journal_))) return true;
  // The session goes on without its safety net; said once per session.
  if (!warned_) log::WriteTunnelLog("WARNING: recovery: session journal could not be written");
  warned_ = true;
  return false;
}

void JournalWriter::Finish() {
  if (!active_) return;
  store_.Remove();
  active_ = false;
  warned_ = false;
  journal_ = SessionJournal{};
}

}  // namespace norvane::recovery
