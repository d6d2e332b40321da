// How a system object name becomes a POSIX shared-memory name.
//
// The rule, which every process that shares our objects must follow (the child library uses this
// very backend): the shm name is "/cmdp." followed by the object name, where each byte outside
// [A-Za-z0-9_.-] is written as '%' and two upper-case hex digits ("a b" -> "/cmdp.a%20b"). The
// map is one-to-one, so two different object names never meet in one file. Under Linux the file
// appears as /dev/shm/cmdp.<escaped name>. A name whose mapped form does not fit in NAME_MAX
// bytes (without the leading '/') is refused.
//
// Windows keeps events, mutexes and sections in one namespace: so do we (one shm name per object
// name, whatever its kind), and each file records its kind so that opening a name made for
// another kind fails.
#pragma once

#include <string>

namespace cmdp::platform::posix {

inline constexpr char kShmPrefix[] = "cmdp.";

// False (errno ENAMETOOLONG or EINVAL) when `name` is empty or its mapped form is too long.
bool MapObjectName(const char* name, std::string* shmName);

}  // namespace cmdp::platform::posix
