#pragma once
// A child's creation attributes: the handles it may inherit and the job it is
// created in. Created inside its job, a child never runs, and its owner never dies,
// at an instant when it is outside the job: a child created suspended and put
// into its job afterwards is left behind, suspended and in no job, by an owner
// killed between the two calls.

#include <windows.h>

#include <vector>

namespace norvane::process {

class AttributeList {
 public:
  // `handles` (valid, inheritable, no duplicates; empty: no handle list) and
  // `job` (null: none).
  AttributeList(std::vector<HANDLE> handles, HANDLE job);
  ~AttributeList();
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Null when no list could be made (or there is nothing to list).
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }
  // Whether the handle list (when one was asked for) is in it.
  bool has_handles() const { return has_handles_; }
  // Whether the job is in it; otherwise the caller creates the child suspended
  // and assigns it (a system that knows no job attribute).
  bool has_job() const { return has_job_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points into them
  HANDLE job_;
  std::vector<char> storage_;
  bool initialised_ = false;
  bool has_handles_ = false;
  bool has_job_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace norvane::process
