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

  // Whether the handle list (when one was asked for) is in it.
  bool has_handles() const { return has_handles_; }

  // Points `startup` at the list (or sizes it as a plain STARTUPINFO without one)
  // and returns the creation flags this needs: EXTENDED_STARTUPINFO_PRESENT with a
  // list, CREATE_SUSPENDED when the job is not in it.
  DWORD Attach(STARTUPINFOEXA& startup) const;
  // After the CreateProcess: a child created suspended is put into the job, before
  // it runs a single instruction, and let run. False when it could not be put in.
  bool BindCreated(const PROCESS_INFORMATION& info) const;

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points into them
  HANDLE job_;
  std::vector<char> storage_;
  bool initialised_ = false;
  bool has_handles_ = false;
  // Without the job in it, the child is created suspended and assigned after (a
  // system that knows no job attribute).
  bool has_job_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace norvane::process
