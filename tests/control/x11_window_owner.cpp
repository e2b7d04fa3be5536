// Creates one X window with the properties its arguments give, prints the window id once the
// server has them, and keeps its connection (so the window) until standard input closes.
//
//   pid                      _NET_WM_PID = this process's id
//   card=NAME:TYPE:VALUE     one 32-bit value (decimal or 0x...)
//   str=NAME:TYPE:HEX        8-bit bytes written as hex, NULs allowed (empty HEX: no bytes)
//   long=NAME:TYPE:LENGTH    LENGTH bytes of a repeating a..z pattern
//   map                      map the window
//   activate                 set the root's _NET_ACTIVE_WINDOW to it (as a window manager)

#include <xcb/xcb.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    if (name == "STRING")
        return XCB_ATOM_STRING;
    if (name == "CARDINAL")
        return XCB_ATOM_CARDINAL;
    if (name == "WINDOW")
        return XCB_ATOM_WINDOW;
    if (name == "WM_NAME")
        return XCB_ATOM_WM_NAME;
    if (name == "WM_CLASS")
        return XCB_ATOM_WM_CLASS;
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
    ::free(reply);
    return a;
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Splits "NAME:TYPE:REST" at its first two colons.
bool split(const std::string& spec, std::string& name, std::string& type, std::string& rest) {
    const std::size_t a = spec.find(':');
    const std::size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    name = spec.substr(0, a);
    type = spec.substr(a + 1, b - a - 1);
    rest = spec.substr(b + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "x11_window_owner: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200, 150, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name;
        std::string type;
        std::string rest;
        if (arg == "pid") {
            const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &pid);
        } else if (arg.rfind("card=", 0) == 0 && split(arg.substr(5), name, type, rest)) {
            const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(rest, nullptr, 0));
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, name), atom(c, type), 32,
                                1, &value);
        } else if (arg.rfind("str=", 0) == 0 && split(arg.substr(4), name, type, rest)) {
            const std::vector<std::uint8_t> bytes = fromHex(rest);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, name), atom(c, type), 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
        } else if (arg.rfind("long=", 0) == 0 && split(arg.substr(5), name, type, rest)) {
            std::string bytes(std::stoul(rest), 'a');
            for (std::size_t k = 0; k < bytes.size(); ++k)
                bytes[k] = static_cast<char>('a' + k % 26);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, name), atom(c, type), 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
        } else if (arg == "map") {
            xcb_map_window(c, window);
        } else if (arg == "activate") {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root,
                                atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
        } else {
            std::fprintf(stderr, "x11_window_owner: unknown argument %s\n", arg.c_str());
            xcb_disconnect(c);
            return 2;
        }
    }

    // A round trip: once it returns, the server has applied every request above.
    ::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "x11_window_owner: the connection broke\n");
        return 1;
    }
    std::printf("%u\n", window);
    std::fflush(stdout);

    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    xcb_disconnect(c);
    return 0;
}
