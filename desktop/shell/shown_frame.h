#pragma once

// What the window shows: a copy of the draw data of the frame last put on screen, so that a
// later frame that would draw exactly the same pixels is recognised and need not be rendered.

#include <imgui.h>

#include <vector>

namespace corvane {

// Whether a texture of drawData waits for the renderer to create, update or destroy it.
bool textureUploadPending(const ImDrawData& drawData);

class ShownFrame {
public:
    // Takes drawData as the next frame and tells whether it would draw exactly what the shown
    // frame drew: the same display rectangle and scale, and the same lists of vertices, indices,
    // clip rectangles and textures, with no texture waiting for an upload. None never matches,
    // and neither does a frame with a user callback, whose drawing is not in the data.
    bool sameAsShown(const ImDrawData* drawData);

    // The frame last given to sameAsShown is now on screen.
    void markShown();

    // What is on screen is not known (the last frame did not reach the window).
    void forget();

private:
    std::vector<unsigned char> shown;
    std::vector<unsigned char> next;
    bool shownKnown = false;
    bool nextComparable = false; // next holds a frame whose pixels its data fully decides
};

} // namespace corvane
