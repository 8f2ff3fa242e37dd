#pragma once
// The name of a turn's event sender without the events themselves, for
// headers that only pass a sender along (`controller/controller.hpp`).
// `controller/runtime_event.hpp` defines the events and the channel.

namespace kelvane::task {
template <class T>
class Sender;
}

namespace kelvane::controller {

struct RuntimeEvent;

/// The sending side of a turn's event channel; copy it to share it. Its
/// `send` drops the event when the receiver is gone.
using RuntimeEventSender = task::Sender<RuntimeEvent>;

}  // namespace kelvane::controller
