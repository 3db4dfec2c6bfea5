#pragma once
// Where a session journal lives. The file store (Windows) writes each new version
// to a temporary name, flushes it and renames it over the old one, so a crash
// leaves either the old or the new journal, never half of one. Tests use the
// memory store.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/recovery/session_journal.h"

namespace norvane::recovery {

class JournalStore {
 public:
  virtual ~JournalStore() = default;
  // The stored text; empty optional when there is none (or it cannot be read).
  virtual std::optional<std::string> Read() = 0;
  // Replaces the journal as a whole; false when it could not be written.
  virtual bool Write(const std::string& text) = 0;
  virtual void Remove() = 0;
};

class MemoryJournalStore final : public JournalStore {
 public:
  std::optional<std::string> Read() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool Write(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    if (fail_writes_) return false;
    text_ = text;
    return true;
  }
  void Remove() override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.reset();
  }
  void Put(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }
  // The stored journal, parsed; empty when there is none or it is damaged.
  std::optional<SessionJournal> Parsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!text_) return std::nullopt;
    return ParseJournal(*text_).journal;
  }
  int Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  void FailWrites(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_writes_ = fail;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  int writes_ = 0;
  bool fail_writes_ = false;
};

// Keeps the journal of the session under way: each Record call changes it and
// writes it out before the caller makes the change it describes. Not thread-safe:
// the owner serialises its calls (VpnService under its session lock).
class JournalWriter {
 public:
  explicit JournalWriter(JournalStore& store) : store_(store) {}

  // Starts a fresh journal of the mode; false when it could not be written.
  bool Begin(SessionJournal::Mode mode);
  // Changes the journal (a no-op when no journal was begun) and writes it.
  template <typename Change>
  bool Record(Change&& change) {
    if (!active_) return false;
    change(journal_);
    return Flush();
  }
  // The session was undone cleanly: the journal goes.
  void Finish();
  bool active() const { return active_; }
  const SessionJournal& journal() const { return journal_; }

 private:
  bool Flush();

  JournalStore& store_;
  bool active_ = false;
  bool warned_ = false;
  SessionJournal journal_;
};

#ifdef _WIN32
// The journals of this process: the service's under C:\ProgramData\Norvane (in an
// administrators-only folder), a user process's in the user's local application
// data. The choice is made once at program start, like the configuration folder.
enum class JournalLocation { kUser, kService };
void SetJournalLocation(JournalLocation location);
JournalStore& VpnJournalStore();
JournalStore& ProxyJournalStore();
#endif

}  // namespace norvane::recovery
