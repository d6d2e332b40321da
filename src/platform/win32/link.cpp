// Links on Windows: the channel's objects keep the names the protocol gives them; a link holds
// only the process id those names carry.
#if !defined(_WIN32)
#error "win32/link.cpp is for Windows builds"
#endif

#include "platform/link.h"

#include "platform/win32/sandbox_hooks.h"
#include "platform/win32/win32_wait.h"

#include <new>

namespace cmdp::platform {

struct LinkObject {
  ProcessId id;
  bool sandboxed;  // the child runs at low integrity: what is made for it is labelled so
};

namespace {

LinkHandle NewLink(ProcessId id, bool sandboxed = false) {
  return new (std::nothrow) LinkObject{id, sandboxed};
}

// An object made for a sandboxed child, labelled so that it can open it. Where the label cannot
// be set the object keeps the host's level, which the child cannot write: the channel then fails
// to come up, and nothing is opened wider than asked.
template <typename T>
T* Labelled(LinkHandle link, T* object) {
  if (object != nullptr && link->sandboxed) win32::LabelForLowIntegrity(win32::ToHandle(object));
  return object;
}

}  // namespace

LinkHandle LinkForChild(const LaunchedProcess& launched) {
  return launched.process != nullptr
             ? NewLink(launched.id, win32::ProcessSandboxed(launched.process))
             : nullptr;
}

EventHandle LinkCreateEvent(LinkHandle link, const char* name, bool manualReset,
                            bool initialState, uint32_t /*tag*/) {
  return link != nullptr ? Labelled(link, EventCreate(name, manualReset, initialState))
                         : nullptr;
}

MutexHandle LinkCreateMutex(LinkHandle link, const char* name, uint32_t /*tag*/) {
  return link != nullptr ? Labelled(link, MutexCreate(name, false)) : nullptr;
}

SectionHandle LinkCreateSection(LinkHandle link, const char* name, uint32_t size,
                                uint32_t /*tag*/) {
  return link != nullptr ? Labelled(link, SectionCreate(InvalidFile(), name, size))
                         : nullptr;
}

bool LinkFlush(LinkHandle link) { return link != nullptr; }

bool LinkAwait(LinkHandle link, uint32_t /*limitMs*/) { return link != nullptr; }

EventHandle LinkTakeEvent(LinkHandle link, const char* name, uint32_t /*tag*/,
                          uint32_t /*limitMs*/) {
  return link != nullptr ? EventOpen(name) : nullptr;
}

MutexHandle LinkTakeMutex(LinkHandle link, const char* name, uint32_t /*tag*/,
                          uint32_t /*limitMs*/) {
  return link != nullptr ? MutexOpen(name) : nullptr;
}

SectionHandle LinkTakeSection(LinkHandle link, const char* name, uint32_t /*tag*/,
                              uint32_t /*limitMs*/) {
  return link != nullptr ? SectionOpen(kSectionRead | kSectionWrite, name) : nullptr;
}

bool LinkPeerAlive(LinkHandle link, ProcessId peer) {
  wchar_t name[260];
  return link != nullptr && peer != 0 &&
         ProcessModuleBaseName(peer, name, sizeof(name) / sizeof(name[0]));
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

bool LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint) {
  if (host == nullptr || child == nullptr) return false;
  *host = NewLink(id);
  *child = NewLink(id);
  if (*host == nullptr || *child == nullptr) {
    LinkClose(*host);
    LinkClose(*child);
    *host = *child = nullptr;
    return false;
  }
  if (endpoint != nullptr) *endpoint = id;
  return true;
}

ProcessId LinkChannelId(LinkHandle link) { return link != nullptr ? link->id : 0; }

void LinkClose(LinkHandle link) { delete link; }

}  // namespace cmdp::platform
