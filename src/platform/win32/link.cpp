// Links on Windows: the channel's objects keep the names the protocol gives them; a link holds
// only the process id those names carry, and whether a name it was to make new was taken.
#if !defined(_WIN32)
#error "win32/link.cpp is for Windows builds"
#endif

#include "platform/link.h"

#include "platform/common/backend.h"

#include <atomic>
#include <new>

#include "platform/win32/sandbox_hooks.h"
#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

struct LinkObject {
  explicit LinkObject(ProcessId i) : id(i) {}
  ProcessId id;
  bool sandboxed = false;  // the child runs at low integrity: what is made for it is labelled so
  std::atomic<bool> nameTaken{false};
};

namespace {

LinkHandle NewLink(ProcessId id, bool sandboxed = false) {
  LinkHandle link = new (std::nothrow) LinkObject(id);
  if (link != nullptr) link->sandboxed = sandboxed;
  return link;
}

// What a create of a named object returned, kept only when the object is new. An existing object
// of the same name and kind comes back with ERROR_ALREADY_EXISTS; one of another kind fails the
// create with ERROR_INVALID_HANDLE. Either way someone else was there first: whatever they made
// could be theirs to read, set, hold or fill, so none of it is used.
HANDLE KeepIfNew(LinkHandle link, HANDLE h) {
  const DWORD error = GetLastError();
  if (h != nullptr && error != ERROR_ALREADY_EXISTS) return h;
  if (h != nullptr || error == ERROR_INVALID_HANDLE) link->nameTaken.store(true);
  if (h != nullptr) CloseHandle(h);
  return nullptr;
}

// A new object made for a sandboxed child, labelled so that it can open it. Where the label
// cannot be set the object keeps the host's level, which the child cannot write: the channel then
// fails to come up, and nothing is opened wider than asked.
template <typename T>
T* Labelled(LinkHandle link, HANDLE h) {
  h = KeepIfNew(link, h);
  if (h != nullptr && link->sandboxed) win32::LabelForLowIntegrity(h);
  return win32::FromHandle<T>(h);
}

}  // namespace

LinkHandle os::LinkForChild(const LaunchedProcess& launched) {
  return NewLink(launched.id, win32::ProcessSandboxed(launched.process));
}

EventHandle os::LinkCreateEvent(LinkHandle link, const char* name, bool manualReset,
                                bool initialState, uint32_t /*tag*/) {
  return Labelled<EventObject>(link, CreateEventA(nullptr, manualReset, initialState, name));
}

MutexHandle os::LinkCreateMutex(LinkHandle link, const char* name, uint32_t /*tag*/) {
  return Labelled<MutexObject>(link, CreateMutexA(nullptr, FALSE, name));
}

SectionHandle os::LinkCreateSection(LinkHandle link, const char* name, uint32_t size,
                                    uint32_t /*tag*/) {
  // Backed by the paging file, as the other side expects (section.h).
  return Labelled<SectionObject>(
      link, CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name));
}

bool os::LinkNameTaken(LinkHandle link) { return link->nameTaken.load(); }

bool os::LinkNameFree(LinkHandle link, const char* name) {
  // Every kind of named object shares one namespace: a section's open that finds another kind
  // under the name fails with ERROR_INVALID_HANDLE, one that finds nothing with
  // ERROR_FILE_NOT_FOUND.
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  const DWORD error = GetLastError();
  if (h != nullptr) CloseHandle(h);
  if (h == nullptr && error == ERROR_FILE_NOT_FOUND) return true;
  link->nameTaken.store(true);
  return false;
}

bool os::LinkFlush(LinkHandle) { return true; }

bool os::LinkAwait(LinkHandle, uint32_t /*limitMs*/) { return true; }

EventHandle os::LinkTakeEvent(LinkHandle /*link*/, const char* name, uint32_t /*tag*/,
                              uint32_t /*limitMs*/) {
  return platform::EventOpen(name);
}

MutexHandle os::LinkTakeMutex(LinkHandle /*link*/, const char* name, uint32_t /*tag*/,
                              uint32_t /*limitMs*/) {
  return platform::MutexOpen(name);
}

// Only committed memory of the paging file is taken. A section backed by a file can lose its
// pages under a view (a file on a failing or network volume, or one cut under the mapping where
// a system lets that happen), and every later touch of them faults in the middle of a copy; a
// reserved section faults at any page its maker has not committed. Neither can be ruled out by
// looking at the bytes, so neither is mapped: such a section never arrives, as on POSIX memory
// that could still change its size.
SectionHandle os::LinkTakeSection(LinkHandle /*link*/, const char* name, uint32_t /*tag*/,
                                  uint32_t /*limitMs*/) {
  SectionHandle h = platform::SectionOpen(kSectionRead | kSectionWrite, name);
  bool committed = false;
  if (h != nullptr && !(win32::QuerySection(win32::ToHandle(h), nullptr, &committed) && committed)) {
    platform::SectionClose(h);
    return nullptr;
  }
  return h;
}

bool os::LinkPeerAlive(LinkHandle /*link*/, ProcessId peer) {
  wchar_t name[260];
  return platform::ProcessModuleBaseName(peer, name, sizeof(name) / sizeof(name[0]));
}

LinkHandle LinkFromLaunch(std::string* why) {
  LinkHandle link = NewLink(CurrentProcessId());
  if (link == nullptr && why != nullptr) *why = "out of memory";
  return link;
}

LinkHandle LinkFromEndpoint(uint32_t endpoint, std::string* why) {
  LinkHandle link = NewLink(endpoint);
  if (link == nullptr && why != nullptr) *why = "out of memory";
  return link;
}

bool os::LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint) {
  *host = NewLink(id);
  *child = NewLink(id);
  if (*host == nullptr || *child == nullptr) {
    platform::LinkClose(*host);
    platform::LinkClose(*child);
    *host = *child = nullptr;
    return false;
  }
  if (endpoint != nullptr) *endpoint = id;
  return true;
}

ProcessId os::LinkChannelId(LinkHandle link) { return link->id; }

void os::LinkClose(LinkHandle link) { delete link; }

}  // namespace cmdp::platform
