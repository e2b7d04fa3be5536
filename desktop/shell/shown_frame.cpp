#include "desktop/shell/shown_frame.h"

namespace corvane {
namespace {

template <typename T>
void append(std::vector<unsigned char>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

template <typename T>
void appendAll(std::vector<unsigned char>& out, const ImVector<T>& items) {
    append(out, items.Size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(items.Data);
    out.insert(out.end(), bytes, bytes + sizeof(T) * static_cast<std::size_t>(items.Size));
}

// Everything of drawData that decides the pixels, as bytes: two frames whose bytes are equal
// draw the same picture, given the same texture contents. False when a user callback draws
// something the data does not describe.
bool describe(const ImDrawData& drawData, std::vector<unsigned char>& out) {
    out.clear();
    append(out, drawData.DisplayPos);
    append(out, drawData.DisplaySize);
    append(out, drawData.FramebufferScale);
    append(out, drawData.CmdListsCount);
    for (const ImDrawList* list : drawData.CmdLists) {
        appendAll(out, list->VtxBuffer);
        appendAll(out, list->IdxBuffer);
        append(out, list->CmdBuffer.Size);
        for (const ImDrawCmd& command : list->CmdBuffer) {
            if (command.UserCallback != nullptr)
                return false;
            append(out, command.ClipRect);
            // The texture's fields rather than GetTexID(), which asserts on a texture that is
            // still waiting to be made (the first frame has one).
            const ImTextureData* texture = command.TexRef._TexData;
            append(out, texture);
            append(out, texture != nullptr ? texture->TexID : command.TexRef._TexID);
            append(out, command.VtxOffset);
            append(out, command.IdxOffset);
            append(out, command.ElemCount);
        }
    }
    return true;
}

} // namespace

bool textureUploadPending(const ImDrawData& drawData) {
    if (drawData.Textures == nullptr)
        return false;
    for (const ImTextureData* texture : *drawData.Textures) {
        // The renderer works through every texture that is not in this state.
        if (texture->Status != ImTextureStatus_OK)
            return true;
    }
    return false;
}

bool ShownFrame::sameAsShown(const ImDrawData* drawData) {
    nextComparable = drawData != nullptr && describe(*drawData, next);
    // A frame with an upload pending is compared as unequal, so it reaches the renderer that
    // performs the upload; once drawn, it is a fair record of the screen.
    return nextComparable && shownKnown && !textureUploadPending(*drawData) && next == shown;
}

void ShownFrame::markShown() {
    shown.swap(next);
    shownKnown = nextComparable;
    nextComparable = false;
}

void ShownFrame::forget() {
    shownKnown = false;
    nextComparable = false;
}

} // namespace corvane
