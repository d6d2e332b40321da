// A squatter on the channel names of the process ids to come (Linux), for the test child's
// CMDP_TC_SQUAT mode: what a hostile child can leave behind, or any process of the same user
// can do, where the next ids are easy to predict (a pid namespace).
#pragma once

#include <cstdint>
#include <string>

namespace cmdp::testchild {

// Starts the squatter, detached from us (a session of its own, reparented away from us), and
// returns once it squats. `mode`:
//   plant  valid objects of every channel name of each id (the five of the command block and
//          picture generations 0 and 1, a frame pending in each), made as the protocol makes them
//   lock   a file of each such name, with a write lock on its first byte
//   wipe   nothing of its own; every other channel file it finds has its first page zeroed
// for the `count` ids after its own. It then watches, appending to the file `log` what it sees
// a host do to what it planted ("note squat saw commands for <pid>", "note squat fed a frame
// for <pid>"), and wipes in the wipe mode, until `lifeMs` has passed or it is killed. True with
// `*squatter` its pid and [`*from`, `*to`] the ids it covers; false with the reason in `*why`.
bool StartSquatter(const std::string& mode, uint32_t count, const std::string& log, uint32_t lifeMs,
                   uint32_t* squatter, uint32_t* from, uint32_t* to, std::string* why);

}  // namespace cmdp::testchild
