// Links above the backends: a call on no link fails alike on both OSes, and the out-parameters
// of a pair are cleared first.
#include "platform/link.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

LinkHandle LinkForChild(const LaunchedProcess& launched) {
  return launched.process != nullptr ? os::LinkForChild(launched) : Refuse<LinkHandle>(nullptr);
}

EventHandle LinkCreateEvent(LinkHandle link, const char* name, bool manualReset,
                            bool initialState, uint32_t tag) {
  if (link == nullptr) return Refuse<EventHandle>(nullptr);
  return os::LinkCreateEvent(link, name, manualReset, initialState, tag);
}

MutexHandle LinkCreateMutex(LinkHandle link, const char* name, uint32_t tag) {
  return link != nullptr ? os::LinkCreateMutex(link, name, tag) : Refuse<MutexHandle>(nullptr);
}

SectionHandle LinkCreateSection(LinkHandle link, const char* name, uint32_t size, uint32_t tag) {
  if (link == nullptr) return Refuse<SectionHandle>(nullptr);
  return os::LinkCreateSection(link, name, size, tag);
}

bool LinkNameTaken(LinkHandle link) { return link != nullptr && os::LinkNameTaken(link); }

bool LinkNameFree(LinkHandle link, const char* name) {
  return link != nullptr && Named(name) ? os::LinkNameFree(link, name) : Refuse(false);
}

bool LinkFlush(LinkHandle link) { return link != nullptr ? os::LinkFlush(link) : Refuse(false); }

bool LinkAwait(LinkHandle link, uint32_t limitMs) {
  return link != nullptr ? os::LinkAwait(link, limitMs) : Refuse(false);
}

EventHandle LinkTakeEvent(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs) {
  if (link == nullptr) return Refuse<EventHandle>(nullptr);
  return os::LinkTakeEvent(link, name, tag, limitMs);
}

MutexHandle LinkTakeMutex(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs) {
  if (link == nullptr) return Refuse<MutexHandle>(nullptr);
  return os::LinkTakeMutex(link, name, tag, limitMs);
}

SectionHandle LinkTakeSection(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs) {
  if (link == nullptr) return Refuse<SectionHandle>(nullptr);
  return os::LinkTakeSection(link, name, tag, limitMs);
}

bool LinkPeerAlive(LinkHandle link, ProcessId peer) {
  return link != nullptr && os::LinkPeerAlive(link, peer);
}

bool LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint) {
  if (host == nullptr || child == nullptr) return Refuse(false);
  *host = *child = nullptr;
  return os::LinkCreatePair(id, host, child, endpoint);
}

ProcessId LinkChannelId(LinkHandle link) { return link != nullptr ? os::LinkChannelId(link) : 0; }

void LinkClose(LinkHandle link) {
  if (link != nullptr) os::LinkClose(link);
}

}  // namespace cmdp::platform
