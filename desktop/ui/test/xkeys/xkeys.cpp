// tovrin_xkeys: types keys into the X display through the XTest extension, for the real-window
// check of the page. Test code only; never installed.
//   tovrin_xkeys X Y KEY...   moves the pointer to (X, Y), then presses each KEY in turn; a KEY
//                             is an X keysym name, with "Alt+" before it to hold Alt.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

void press(Display* display, KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tovrin_xkeys X Y KEY...\n");
        return 2;
    }
    std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "tovrin_xkeys: no display\n");
        return 1;
    }
    XTestFakeMotionEvent(display.get(), -1, std::atoi(argv[1]), std::atoi(argv[2]), 0);
    XSync(display.get(), False);
    const KeyCode alt = XKeysymToKeycode(display.get(), XStringToKeysym("Alt_L"));
    for (int i = 3; i < argc; ++i) {
        std::string_view key = argv[i];
        const bool with_alt = key.starts_with("Alt+");
        if (with_alt) {
            key.remove_prefix(4);
        }
        const KeySym symbol = XStringToKeysym(std::string(key).c_str());
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display.get(), symbol);
        if (code == 0) {
            std::fprintf(stderr, "tovrin_xkeys: unknown key %s\n", argv[i]);
            return 2;
        }
        if (with_alt) {
            press(display.get(), alt, true);
        }
        press(display.get(), code, true);
        press(display.get(), code, false);
        if (with_alt) {
            press(display.get(), alt, false);
        }
        XSync(display.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return 0;
}
