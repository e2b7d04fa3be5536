// libFuzzer entry for the D-Bus decoder: frames and decodes whatever it is given, the way
// SessionBus::receive treats the bytes at the front of its inbox.

#include "desktop/shell/dbus_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const corvane::Frame frame = corvane::frameMessage(bytes);
    if (frame.check == corvane::FrameCheck::ready) {
        const corvane::BusMessage message = corvane::decodeMessage(bytes.first(frame.total));
        if (message.args.size() > message.signature.size())
            std::abort();
    }
    corvane::decodeMessage(bytes);
    return 0;
}
