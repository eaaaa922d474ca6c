#include "platform/display.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace pellix {

namespace {

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// A Wayland compositor listens on $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY (or an
// absolute WAYLAND_DISPLAY).
bool WaylandAnswers() {
    const std::string name = std::getenv("WAYLAND_DISPLAY");
    std::string path = name;
    if (name[0] != '/') {
        if (!Set("XDG_RUNTIME_DIR"))
            return false;
        path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// An X server answers a connection of the X client library (the library the
// desktop's X platform uses; without it there is no X desktop here).
bool XAnswers() {
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return false;
    using TConnect = void* (*)(const char*, int*);
    using THasError = int (*)(void*);
    using TDisconnect = void (*)(void*);
    const auto connect = reinterpret_cast<TConnect>(::dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<THasError>(::dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool ok = false;
    if (connect && hasError && disconnect) {
        void* c = connect(nullptr, nullptr);
        ok = c && hasError(c) == 0;
        if (c)
            disconnect(c);
    }
    ::dlclose(xcb);
    return ok;
}

} // namespace

bool DisplayCanBeOpened(std::string& why) {
    if (Set("QT_QPA_PLATFORM"))
        return true;
    if (Set("WAYLAND_DISPLAY") && WaylandAnswers())
        return true;
    if (Set("DISPLAY") && XAnswers())
        return true;
    if (Set("DISPLAY"))
        why = std::string("cannot open display ") + std::getenv("DISPLAY");
    else if (Set("WAYLAND_DISPLAY"))
        why = std::string("cannot open display ") + std::getenv("WAYLAND_DISPLAY");
    else
        why = "no display";
    return false;
}

} // namespace pellix
