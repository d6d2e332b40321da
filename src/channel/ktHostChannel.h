// ktHostChannel: the host's half of one child's channel, the mirror of the child's
// ktChildChannel. It makes the five objects, writes commands, looks at the picture header
// (following the child's generation changes), takes frames from the ring and acknowledgements
// from `status`. The controller's worker and commands, the tests' fake host and the benchmark's
// lean reader all speak the channel through it.
//
// It owns the link to the child (platform/link.h), over which it hands the child its objects and
// takes the child's picture sections, and the channel itself: the command event, mutex and
// block, the picture mutex, the result event, the picture view and the generation it shows.
// Everything the child can write is read through the wrappers' bounds-checked copies, never
// through a view's address, so a block the child shrinks or fills with nonsense costs a failed
// call and no fault; the ring words are checked by the ring's rule (ktRing.h) and nowhere else.
//
// Threads: Build runs while no other thread uses the objects. The picture calls are made with
// the picture mutex held (TakePicture ... ReleasePicture), Send takes the command mutex itself.
// WaitForResult and WakeResultWaiters may come from any thread while the objects stand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "channel/ktChannel.h"
#include "channel/ktRing.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/link.h"

namespace cmdp {

// Waits for one of the child's mutexes: true when it is now held. A mutex found abandoned counts
// as a failed wait, but the wait has made this thread its owner: it is let go at once, or another
// thread of ours would wait out its full limit for a mutex that nobody releases (and a thread
// that ends holding it leaves it abandoned once more).
bool TakeChildMutex(ktNamedObject& mutex, uint32_t timeoutMs);

class ktHostChannel {
 public:
  // The channel's objects, to name the one Build leaves out.
  enum Object { kCmdEvent, kCmdMutex, kCmdMemory, kPicMutex, kResEvent, kNone };

  ktHostChannel() = default;
  // The link goes first; then the objects, the picture view first and the command mutex last.
  ~ktHostChannel() { platform::LinkClose(link_); }
  ktHostChannel(const ktHostChannel&) = delete;
  ktHostChannel& operator=(const ktHostChannel&) = delete;

  // Makes (or re-makes) the channel of the child at the other end of `link`, which it owns from
  // here on (the previous one is closed): every object new, made for that child alone, both
  // events reset, the command block with zero in its first four words and `hostPid` in its first,
  // the picture view closed and the generation back at 0. Every object but `skip` is made; true
  // when all of them were. Hand() then sends them to the child. A name that was taken before the
  // host made its object (Windows: a squatter of the child's names) fails the build and leaves
  // Refused() true: such a channel is never used, and its child never resumed.
  bool Build(platform::LinkHandle link, uint32_t hostPid, Object skip = kNone);
  // Whether the last Build found one of the channel's names taken (never on POSIX).
  bool Refused() const { return platform::LinkNameTaken(link_); }
  // Sends the objects Build made to the child (on POSIX the one way the child reaches them): once
  // the child runs, since what it reads first is its resume.
  bool Hand() { return platform::LinkFlush(link_); }
  uint32_t ChildPid() const { return pid_.load(); }
  // Whether the child's end of the link is still open (POSIX; Windows asks the child's process).
  bool ChildLinkOpen() const { return platform::LinkPeerAlive(link_, pid_.load()); }

  // Writes a command under the command mutex (waiting up to `mutexLimitMs` for it): `code` and
  // `value`, then `payloadSize` bytes of `payload` when it is not null, and sets the command event
  // before releasing the mutex. False, with the event untouched, when the payload is larger than
  // the block's, the mutex is not had, or the block (which the child may have shrunk) does not
  // take the words.
  bool Send(int32_t code, int32_t value, const void* payload, uint32_t payloadSize,
            uint32_t mutexLimitMs);

  bool TakePicture(uint32_t limitMs) { return TakeChildMutex(picMutex_, limitMs); }
  void ReleasePicture() { picMutex_.Release(); }

  // Waits up to `limitMs` for the result event: true when it is set (the child has put something
  // into the picture block, or WakeResultWaiters was called). False at once with no event.
  bool WaitForResult(uint32_t limitMs) { return resEvent_.Wait(limitMs); }
  // Sets the result event from the host's side, so that a reader waiting for it makes its pass
  // now (the next EndPass that finds nothing resets it).
  void WakeResultWaiters() { resEvent_.Set(); }

  // The generation of the section the view holds, or is to open next.
  uint32_t Generation() const { return generation_.load(); }
  // The next look starts again from the section of generation 0 (a child's first). For an owner
  // whose child is gone; Build does the same.
  void ResetGeneration() { generation_.store(0); }

  // What Look found.
  enum class LookResult {
    kHeader,     // `out` holds the header of the current generation's section
    kNoSection,  // there was no view, and the section of the current generation cannot be
                 // opened or holds no header
    kShrunk,     // the view's header can no longer be read (the child shrank its section): the
                 // view is closed and the next look opens the name again
    kNotMapped,  // the header names a generation whose section cannot be taken (yet): the view
                 // of the generation before stays, and `out` is its header
    kRefused,    // the section describes a ring larger than channel::kPictureBlockMaxBytes, or
                 // one that cannot be mapped: the view is closed, and the child is to be replaced
  };
  // One look at the picture header, as the worker's pass makes it: opens the section of the
  // current generation when there is no view, and moves to the section the header names when it
  // names another generation (straight to it, however far). One copy of the whole header: what
  // is checked is what is used, whatever the child writes meanwhile. A generation that cannot be
  // taken is looked for again at the next look, from the section still mapped, so a child that
  // names one and takes it back is followed wherever it goes; but once its header has named
  // sections the host cannot take for kGenerationFollowLimitMs on end, the look gives the child
  // up (kRefused).
  static constexpr uint32_t kGenerationFollowLimitMs = 2000;
  LookResult Look(channel::PictureHeader* out);
  // The header of the mapped section; when it cannot be read, the current generation's section
  // is opened again once. Never moves to another generation.
  bool ReadHeaderReopening(channel::PictureHeader* out);
  // The header of the mapped section: false with no view, a section too small for a header, or
  // bytes that are gone.
  bool ReadHeader(channel::PictureHeader* out) const;
  // Stores one 32-bit field of the header (`offset` from its start).
  bool WriteWord(size_t offset, int32_t value);

  // Takes the acknowledgement of `code`: when `header->status` is `code`, writes 0 into `status`
  // (and into the copy). True only once cleared: an acknowledgement left standing would be taken
  // again by the next wait for the same code.
  bool TakeAck(channel::PictureHeader* header, int32_t code);

  // Takes one frame from the ring that `header` (this pass's copy) describes. `bufferFor(size)`
  // gives where the frame's bytes go, or null to drop them (the frame is consumed, not copied).
  // True when a frame was consumed: the ring words are written back in one store and into the
  // copy. False when nothing was read or consumed: nothing pending, a ring that does not fit the
  // mapped section, or a slot the section no longer holds.
  template <typename BufferFor>
  bool TakeFrame(channel::PictureHeader* header, BufferFor&& bufferFor) {
    RingSlot slot;
    if (!NextSlot(*header, &slot)) return false;
    void* into = bufferFor(slot.size);
    if (into != nullptr && !CopySlot(slot, into)) return false;
    return ConsumeSlot(header, slot);
  }

  // A frame taken out of the ring in two steps, for a reader that copies it without the picture
  // mutex: PickFrame (mutex held) says which slot holds it and leaves the ring as it is, so the
  // slot still counts as pending and a child that follows the ring's rule writes only the slots
  // after the pending ones; the bytes are read with the mutex let go (CopyHeld, or HeldBytes for a
  // reader that reads them in place); HandBack (mutex held again) consumes it. Nothing but the
  // worker that picked it may replace the view meanwhile: ReadHeaderReopening reopens nothing
  // while a frame is held.
  struct HeldFrame {
    RingSlot slot{};
    int32_t readIndex = 0;
    bool held = false;
  };
  // Mutex held, `header` this pass's copy: true when a frame is pending and its slot fits the
  // mapped section; `frame` then holds it. Writes nothing.
  bool PickFrame(const channel::PictureHeader& header, HeldFrame* frame);
  // Mutex not needed: the held frame's bytes into `into` (slot.size bytes).
  bool CopyHeld(const HeldFrame& frame, void* into) const;
  // The held frame's bytes where they lie in the view, for a reader that accepts that the child
  // can change them while it reads (one that keeps to the ring's rule does not). Valid until
  // HandBack; null when there is no view.
  const void* HeldBytes(const HeldFrame& frame) const;
  // Mutex held: consumes the held frame from the ring as it stands now (the child may have added
  // frames meanwhile): readIndex moves past its slot and pendingCount falls by one, in one store.
  // Nothing is written when the header no longer shows that slot at readIndex with a count of at
  // least one (only a child that breaks the rule changes them). True when written. `frame` is
  // held no longer either way.
  bool HandBack(HeldFrame* frame);
  // Lets the held frame go without consuming it (its slot could not be read).
  void LetGo(HeldFrame* frame) {
    frame->held = false;
    holding_.store(false, std::memory_order_relaxed);
  }
  bool Holding() const { return holding_.load(std::memory_order_relaxed); }

  // Ends a pass: resets the result event when the header (as this pass leaves it) holds neither
  // a status nor a pending frame. Only the host writes the header while it holds the mutex, so
  // the copy is the header as it stands.
  void EndPass(const channel::PictureHeader& header);

  // Lets the two sections go, each under its mutex (waited for up to `limitMs`); a section whose
  // mutex is not had stays. The events and mutexes stay until the next Build or their owner.
  void CloseSections(uint32_t limitMs);
  // Closes every object at once, without the mutexes, and the link: for an owner whose child is
  // gone.
  void Close();

  // The objects themselves, for a test that plays a host going around the steps above (holds a
  // mutex, looks at an event, writes a header whole). Not for the controller.
  ktNamedObject& CmdEvent() { return cmdEvent_; }
  ktNamedObject& CmdMutex() { return cmdMutex_; }
  ktNamedObject& PicMutex() { return picMutex_; }
  ktNamedObject& ResEvent() { return resEvent_; }
  ktSharedMemoryView& PicView() { return picView_; }
  const ktSharedMemoryView& PicView() const { return picView_; }

 private:
  // Takes the section of the current generation from the link and maps what its header says the
  // ring needs, no more: false when that is above the cap or cannot be mapped (the view is then
  // closed).
  bool OpenPicture();
  // The same for section `generation` into next_, which becomes the view (and `generation` the
  // current one) only once it has been taken and holds a header: kHeader then; kNotMapped when
  // it cannot be taken, the view as it was; kRefused as OpenPicture's false.
  LookResult FollowTo(uint32_t generation);
  // Maps of `view` (holding a section just taken) what its header says the ring needs.
  static bool MapRing(ktSharedMemoryView& view);
  // Maps more of the current section when the header `out` now describes a larger ring than the
  // view holds: kHeader (with `out` read again after a remap), kRefused when the map fails.
  LookResult GrowRing(channel::PictureHeader* out);
  bool NextSlot(const channel::PictureHeader& header, RingSlot* slot) const;
  bool CopySlot(const RingSlot& slot, void* into) const;
  bool ConsumeSlot(channel::PictureHeader* header, const RingSlot& slot);

  // The channel's objects, made by Build and closed by Close (or destroyed in reverse order).
  // The command block is touched under the command mutex, the picture view under the picture
  // mutex; the owner keeps them from being re-made while another of its threads uses them.
  ktNamedObject cmdMutex_;
  ktNamedObject cmdEvent_;
  ktSharedMemory cmdMemory_;
  ktNamedObject picMutex_;
  ktNamedObject resEvent_;
  ktSharedMemoryView picView_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> pid_{0};
  platform::LinkHandle link_ = nullptr;  // replaced by Build only, while nothing else runs
  // Picture side (under the picture mutex): a section being taken, and since when the header
  // has named a generation the host could not take (0: it has not).
  ktSharedMemoryView next_;
  uint32_t unfollowedSince_ = 0;
  bool unfollowed_ = false;
  uint64_t ringTried_ = 0;  // the last ring size GrowRing mapped for
  // Set by PickFrame, cleared by HandBack and whatever closes the view: a frame is being read from
  // the view without the mutex (written and read with the mutex held; atomic for the checkers).
  std::atomic<bool> holding_{false};
};

}  // namespace cmdp
