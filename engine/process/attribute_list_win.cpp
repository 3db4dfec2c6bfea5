/*
 * Builds the Windows attribute list that names a child's inheritable handles and its job, in a
 * buffer sized by a first probing call. Attach points a STARTUPINFOEXA at it and returns the
 * creation flags; BindCreated finishes the suspended fallback after CreateProcess when the job
 * attribute could not be set.
 */
#include "engine/process/attribute_list_win.h"

#include <utility>

namespace norvane::process {

AttributeList::AttributeList(std::vector<HANDLE> handles, HANDLE job) : handles_(std::move(handles)), job_(job) {
  // One slot per kind asked for: handles and a job give 2, neither gives 0 and no list is built.
  const DWORD count = (handles_.empty() ? 0 : 1) + (job_ != nullptr ? 1 : 0);
  if (count == 0) return;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) return;
  initialised_ = true;
  if (!handles_.empty()) {
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      // list_ stays null and has_handles() false; the launcher checks this before starting
      // anything.
      return;
    }
    has_handles_ = true;
  }
  if (job_ != nullptr) {
    has_job_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                           nullptr) != FALSE;
  }
  // A list holding no attribute is not attached.
  if (has_handles_ || has_job_) list_ = list;
}

DWORD AttributeList::Attach(STARTUPINFOEXA& startup) const {
  DWORD flags = 0;
  if (list_ != nullptr) {
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list_;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
  }
  if (job_ != nullptr && !has_job_) flags |= CREATE_SUSPENDED;
  return flags;
}

bool AttributeList::BindCreated(const PROCESS_INFORMATION& info) const {
  // Otherwise the suspended child is assigned and then resumed, even when assignment fails, so it
  // is never left suspended.
  if (job_ == nullptr || has_job_) return true;
  const bool bound = ::AssignProcessToJobObject(job_, info.hProcess) != FALSE;
  ::ResumeThread(info.hThread);
  return bound;
}

AttributeList::~AttributeList() {
  if (initialised_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
}

}  // namespace norvane::process
