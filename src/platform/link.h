// The link between a host and one child it launched: the objects the host makes for the child
// and hands it, the sections the child makes and hands back, and whether the other side is still
// there.
//
// POSIX: a socket pair (SOCK_SEQPACKET, AF_UNIX). The launch leaves the child's end on descriptor
// kLaunchLinkDescriptor of the child (the one descriptor it inherits besides 0 to 2), and objects
// travel over it as descriptors of their sealed memory (SCM_RIGHTS). Objects made for a link have
// no name anywhere: no other process can open, squat, lock or plant them, and neither side needs
// any right over the other's process or a shared /dev/shm. A side learns that the other is gone
// when the other end closes, which it does with the other process (or with its last descriptor
// of it). Mutexes made for or taken from a link name their owner by side, not by process id, so
// that the two may sit in different pid namespaces.
//
// Windows: the channel's objects keep the names the protocol gives them, and a side finds them
// by name; a hand queues nothing, a take opens by name, and whether the other side is still there
// is asked of its process by id. A name is anyone's to take first: an object made for a link is
// made new or not at all, so a create that finds its name already taken (by any process, as any
// kind of object) fails and marks the link (LinkNameTaken).
//
// Threads: a link's calls may come from any thread; they are serialised inside.
#pragma once

#include <cstdint>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/section.h"

namespace cmdp::platform {

struct LinkObject;
using LinkHandle = LinkObject*;  // null: no link

// Where a launched child finds its end of the link (POSIX).
inline constexpr int kLaunchLinkDescriptor = 3;

// The host's end for the child `launched` (ProcessLaunchSuspended's), to be made before that
// child is resumed; null when the launch left none. The caller owns it (LinkClose).
LinkHandle LinkForChild(const LaunchedProcess& launched);

// Objects made for the other side of `link`: each is made as it would be by EventCreate,
// MutexCreate (not owned) or SectionCreate (memory-backed), with no name on POSIX (Windows: with
// `name`, the name the other side opens), and queued to go to the other side with `tag`, in the
// next LinkFlush. The caller owns the handle as any other. Null on failure.
EventHandle LinkCreateEvent(LinkHandle link, const char* name, bool manualReset,
                            bool initialState, uint32_t tag);
MutexHandle LinkCreateMutex(LinkHandle link, const char* name, uint32_t tag);
SectionHandle LinkCreateSection(LinkHandle link, const char* name, uint32_t size, uint32_t tag);
// True once a create for `link` (or LinkNameFree) found its name already taken: the objects
// that were made are not the other side's alone, and the channel is not to be used (Windows;
// never on POSIX, where the objects have no name).
bool LinkNameTaken(LinkHandle link);
// False, marking `link` as LinkNameTaken, when an object named `name` exists already: a name
// the other side is to make and the host will open (Windows; POSIX: always true).
bool LinkNameFree(LinkHandle link, const char* name);
// Sends what was queued, in one message. False when the other side cannot be reached (POSIX: it
// has closed its end, or its end is full); what was queued is dropped either way.
bool LinkFlush(LinkHandle link);

// Objects the other side handed over `link` with `tag`, each taken once. A take first reads what
// has arrived (never more than a bounded number of messages a call, whatever the other side
// sends) and waits up to `limitMs` for more. An object that is not of the kind asked for, or
// whose memory could still change its size, never arrives. Null when none has come (Windows: the
// object `name` opened).
// Waits up to `limitMs` until something has arrived over `link` (Windows: at once). False when
// nothing came.
bool LinkAwait(LinkHandle link, uint32_t limitMs);
EventHandle LinkTakeEvent(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);
MutexHandle LinkTakeMutex(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);
SectionHandle LinkTakeSection(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);

// False once the other side is gone. `peer` is its process id, which only Windows asks about.
bool LinkPeerAlive(LinkHandle link, ProcessId peer);

// The child's end of the link its launch left it, or of the link whose end is the descriptor (POSIX) or
// whose objects carry the process id (Windows) `endpoint` (tests; a launcher acting for a child).
// Null, with the reason in `why`, when there is none. The caller owns it.
LinkHandle LinkFromLaunch(std::string* why);
LinkHandle LinkFromEndpoint(uint32_t endpoint, std::string* why);

// Two ends of a new link within this process (tests): `*host` hands, `*child` takes. `*endpoint`
// receives what LinkFromEndpoint takes to reach the child's end (POSIX: its descriptor, which
// stays `*child`'s; Windows: `id`).
bool LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint);

// The process id the channel's object names carry: the child's id as the link's maker gave it
// (the launched child's, LinkCreatePair's `id`). A child's end takes it from the first message
// that comes; until then it is the child's own id as it sees it.
ProcessId LinkChannelId(LinkHandle link);

// Closes this process's end (POSIX: once no handed mutex still asks through it).
void LinkClose(LinkHandle link);

}  // namespace cmdp::platform
