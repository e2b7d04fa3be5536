// The debug report: per-pass GPU times, image statistics and flow dump files.

#include "engine/debug_report.h"

#include "engine/context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace corvane::fg {

namespace {

// Five seconds in nanoseconds, the bound debugReport puts on its wait for submitted frames.
constexpr std::uint64_t kReportWaitNs = 5'000'000'000ull;

// The limits start inverted, so the first value replaces both. A channel that receives no value
// keeps min 1e30 and max -1e30.
struct Range {
    double min = 1e30;
    double max = -1e30;
    double sum = 0.0;
};

// Values are interleaved, so index modulo channels picks the channel: with 4 channels, value 6 is
// channel 2 of the second texel. The result has one entry per channel even when values is empty. A
// NaN loses both comparisons and leaves min and max alone, but it turns the sum into NaN.
std::vector<Range> ranges(std::uint32_t channels, const std::vector<float>& values) {
    std::vector<Range> result(channels);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Range& range = result[i % channels];
        const double value = values[i];
        range.min = std::min(range.min, value);
        range.max = std::max(range.max, value);
        range.sum += value;
    }
    return result;
}

} // namespace

float halfToFloat(std::uint16_t half) {
    const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1f;
    std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits = 0;
    if (exponent == 0x1f) {
        // An all-ones exponent is infinity or NaN. The mantissa moves up with it, so a NaN stays a
        // NaN instead of collapsing to infinity.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // Half precision biases the exponent by 15 and single by 127, hence the 112. For 0x3c00
        // the exponent 15 becomes 127 and the result is 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: normalise into single precision.
        std::uint32_t e = 113;
        // Shifts until the implicit leading one reaches bit 10, lowering the exponent each time.
        // The smallest value, 0x0001, takes ten shifts and ends at e = 103, which is 2^-24. The
        // mantissa is non-zero here, so the loop ends.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    } else {
        bits = sign;
    }
    float value;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules that a pointer
    // cast would.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

std::string profileLine(const std::string& label, double microseconds) {
    char line[160];
    std::snprintf(line, sizeof(line), "profile %-28s %7.1f us", label.c_str(), microseconds);
    return line;
}

// Flow is stored as a fraction of the frame, so each component is scaled by the frame size and not
// by the flow image's own size: 0.01 in a 1920 pixel wide frame is 19.2 px and counts in bin 19.
// xy must hold at least 2 * width * height floats.
std::string flowLine(const std::string& name,
                     std::uint32_t width,
                     std::uint32_t height,
                     std::uint32_t frameWidth,
                     std::uint32_t frameHeight,
                     const std::vector<float>& xy) {
    const std::uint64_t texels = std::uint64_t{width} * height;
    double sumX = 0.0;
    double sumY = 0.0;
    std::map<int, std::uint64_t> histogram;
    for (std::uint64_t i = 0; i < texels; ++i) {
        const float dx = static_cast<float>(frameWidth) * xy[2 * i];
        const float dy = static_cast<float>(frameHeight) * xy[2 * i + 1];
        sumX += dx;
        sumY += dy;
        ++histogram[static_cast<int>(std::lround(dx))];
    }
    std::vector<std::pair<int, std::uint64_t>> entries(histogram.begin(), histogram.end());
    // Largest count first. On equal counts the larger signed motion wins, which gives the same
    // image the same line each time.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return a.second > b.second;
        return a.first > b.first;
    });
    const double n = static_cast<double>(texels);
    char buffer[512];
    int used = std::snprintf(buffer, sizeof(buffer),
                             "%-18s %4ux%-4u mean (%.2f, %.2f) px; most common x:", name.c_str(),
                             width, height, sumX / n, sumY / n);
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        // snprintf returns the length it wanted to write, so used can pass the buffer size after a
        // truncation. Stopping here keeps the size subtraction below from wrapping around.
        if (used < 0 || static_cast<std::size_t>(used) >= sizeof(buffer))
            break;
        used += std::snprintf(buffer + used, sizeof(buffer) - static_cast<std::size_t>(used),
                              " %d px (%.0f%%)", entries[i].first,
                              static_cast<double>(entries[i].second) * 100.0 / n);
    }
    return buffer;
}

std::string channelRangesLine(const std::string& name,
                              std::uint32_t width,
                              std::uint32_t height,
                              std::uint32_t channels,
                              const std::vector<float>& values) {
    // Each channel has one value per texel, so the mean divides by the texel count and not by
    // values.size().
    const double n = static_cast<double>(std::uint64_t{width} * height);
    char buffer[512];
    int used = std::snprintf(buffer, sizeof(buffer), "%-18s %4ux%-4u", name.c_str(), width, height);
    for (const Range& range : ranges(channels, values)) {
        if (used < 0 || static_cast<std::size_t>(used) >= sizeof(buffer))
            break;
        used += std::snprintf(buffer + used, sizeof(buffer) - static_cast<std::size_t>(used),
                              "  [%.3f..%.3f avg %.3f]", range.min, range.max, range.sum / n);
    }
    return buffer;
}

std::string singleChannelLine(const std::string& name,
                              std::uint32_t width,
                              std::uint32_t height,
                              const std::vector<float>& values) {
    // With one channel, ranges returns exactly one entry, so taking the first is valid even for
    // empty values.
    const Range range = ranges(1, values)[0];
    const double n = static_cast<double>(std::uint64_t{width} * height);
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%-18s %4ux%-4u [%.3f..%.3f avg %.3f]", name.c_str(),
                  width, height, range.min, range.max, range.sum / n);
    return buffer;
}

std::vector<std::string> Context::debugReport() {
    checkUsable();
    const DeviceFunctions& vk = device->deviceFunctions;
    // Every batch of this context ends by signalling base(nextFrame); waiting for that value,
    // bounded, first makes a batch whose wait never comes an error instead of a hang in the idle
    // wait below.
    if (nextFrame > 0) {
        waitForProgress(base(nextFrame), kReportWaitNs, "wait for submitted frames");
    }
    device->waitIdle();

    std::vector<std::string> lines;
    if (profileQueryPool != VK_NULL_HANDLE && profileLabels.size() >= 2) {
        // One timestamp per label. Label q names the span from timestamp q - 1 to q, so label 0 is
        // just the starting point and two labels are needed for the first line.
        std::vector<std::uint64_t> ticks(profileLabels.size());
        // Until ring slot 0 has run, the queries were never written: reading them would give
        // garbage, so no lines then.
        const VkResult result =
            nextFrame == 0
                ? VK_NOT_READY
                : vk.vkGetQueryPoolResults(device->device, profileQueryPool, 0,
                                           static_cast<std::uint32_t>(ticks.size()),
                                           ticks.size() * sizeof(std::uint64_t), ticks.data(),
                                           sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
        if (result == VK_SUCCESS) {
            // The period is in nanoseconds per tick, and dividing by 1000 gives microseconds:
            // 50000 ticks at a period of 1.0 print as 50.0 us.
            for (std::size_t q = 1; q < ticks.size(); ++q)
                lines.push_back(profileLine(
                    profileLabels[q], static_cast<double>(ticks[q] - ticks[q - 1]) *
                                          static_cast<double>(device->timestampPeriod) / 1000.0));
        }
    }

    const char* dumpDir = std::getenv("CORVANE_FLOW_DUMP");
    for (const DebugImage& debug : debugImages) {
        const Image& image = *debug.image;
        const std::uint32_t w = image.extent.width;
        const std::uint32_t h = image.extent.height;
        const std::uint64_t texels = std::uint64_t{w} * h;
        // One byte per channel, read as unsigned normalised values.
        auto unormLine = [&](std::uint32_t channels) {
            // At one byte per channel, the channel count is also the texel size readImage needs.
            const std::vector<std::uint8_t> bytes = readImage(image, channels, nullptr);
            std::vector<float> values(bytes.begin(), bytes.end());
            for (float& value : values)
                value /= 255.0f;
            return channelRangesLine(debug.name, w, h, channels, values);
        };
        // The format decides how the bytes are decoded. Pyramid images give no line.
        switch (image.format) {
        case kPyramidFormat:
            break;
        case kFlowFormat: {
            const std::vector<std::uint8_t> bytes = readImage(image, 8, nullptr);
            std::vector<float> xy(texels * 2);
            std::memcpy(xy.data(), bytes.data(), bytes.size());
            if (dumpDir != nullptr) {
                const std::string path = std::string(dumpDir) + "/" + debug.name + ".bin";
                // A dump is the width and height as two 32-bit integers, then the x, y float pairs
                // as read back. If the file can't be opened the dump is skipped and the report
                // goes on.
                if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                    const std::uint32_t size[2] = {w, h};
                    std::fwrite(size, sizeof(size), 1, file);
                    std::fwrite(xy.data(), sizeof(float), xy.size(), file);
                    std::fclose(file);
                }
            }
            // Here extent is the context's frame size, while w and h belong to the flow image.
            lines.push_back(flowLine(debug.name, w, h, extent.width, extent.height, xy));
            break;
        }
        case VK_FORMAT_R32_SFLOAT: {
            const std::vector<std::uint8_t> bytes = readImage(image, 4, nullptr);
            std::vector<float> values(texels);
            std::memcpy(values.data(), bytes.data(), bytes.size());
            lines.push_back(singleChannelLine(debug.name, w, h, values));
            break;
        }
        case kStillMaskFormat:
            lines.push_back(unormLine(1));
            break;
        case VK_FORMAT_R16G16B16A16_SFLOAT: {
            const std::vector<std::uint8_t> bytes = readImage(image, 8, nullptr);
            std::vector<float> values(texels * 4);
            // Halves are two bytes apart in the read-back, four to a texel: values[5] comes from
            // byte 10, the second channel of texel 1.
            for (std::size_t i = 0; i < values.size(); ++i) {
                std::uint16_t half;
                std::memcpy(&half, bytes.data() + 2 * i, sizeof(half));
                values[i] = halfToFloat(half);
            }
            lines.push_back(channelRangesLine(debug.name, w, h, 4, values));
            break;
        }
        default:
            lines.push_back(unormLine(4));
            break;
        }
    }
    return lines;
}

} // namespace corvane::fg
