// The report text the crashed process copies stays on the clipboard after the crash-UI helper
// ends: the helper hands it to the desktop's clipboard manager. The real program runs as the
// helper on a private X server, beside a small clipboard manager played by the test.
#include "crashreport/ui/vyxCrashUiClient.h"
#include "PrivateXServer.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace vyx;

namespace {

// Restores an environment variable when the test ends, however it ends.
class TEnvSetting
{
public:
    TEnvSetting(const char *Name, const char *Value) : FName(Name)
    {
        if (const char *old = std::getenv(Name))
            FOld = old;
        if (Value)
            ::setenv(Name, Value, 1);
        else
            ::unsetenv(Name);
    }
    ~TEnvSetting()
    {
        if (FOld)
            ::setenv(FName.c_str(), FOld->c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }

private:
    std::string FName;
    std::optional<std::string> FOld;
};

// A clipboard manager as the desktops run one: it owns CLIPBOARD_MANAGER and, asked to save
// the targets, takes the clipboard's text over before it answers.
class TFakeClipboardManager
{
public:
    ~TFakeClipboardManager()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        if (FConn)
            xcb_disconnect(FConn);
    }
    bool Start(const std::string &Display)
    {
        FConn = xcb_connect(Display.c_str(), nullptr);
        if (!FConn || xcb_connection_has_error(FConn))
            return false;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
        FWindow = xcb_generate_id(FConn);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FWindow, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        FManager = Atom("CLIPBOARD_MANAGER");
        FSaveTargets = Atom("SAVE_TARGETS");
        FClipboard = Atom("CLIPBOARD");
        FUtf8 = Atom("UTF8_STRING");
        FSaved = Atom("VOXTRAIL_SAVED");
        xcb_set_selection_owner(FConn, FWindow, FManager, XCB_CURRENT_TIME);
        auto *owner = xcb_get_selection_owner_reply(FConn, xcb_get_selection_owner(FConn, FManager), nullptr);
        const bool owns = owner && owner->owner == FWindow;
        free(owner);
        if (owns)
            FThread = std::thread([this] { Run(); });
        return owns;
    }
    bool Saved() const { return FDone; }
    std::string Text() const { return FDone ? FText : std::string(); }

private:
    xcb_atom_t Atom(const char *Name)
    {
        auto *reply = xcb_intern_atom_reply(FConn, xcb_intern_atom(FConn, 0, uint16_t(std::strlen(Name)), Name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return atom;
    }
    // The next event of Type, or null once the test stops.
    xcb_generic_event_t *Wait(uint8_t Type)
    {
        while (!FStop) {
            xcb_generic_event_t *event = xcb_poll_for_event(FConn);
            if (!event) {
                if (xcb_connection_has_error(FConn))
                    return nullptr;
                // Sleeps until the server writes; the short bound only lets a stop be seen.
                pollfd readable{xcb_get_file_descriptor(FConn), POLLIN, 0};
                ::poll(&readable, 1, 50);
                continue;
            }
            if ((event->response_type & 0x7F) == Type)
                return event;
            free(event);
        }
        return nullptr;
    }
    void Run()
    {
        for (;;) {
            auto *request = reinterpret_cast<xcb_selection_request_event_t *>(Wait(XCB_SELECTION_REQUEST));
            if (!request)
                return;
            if (request->selection != FManager || request->target != FSaveTargets) {
                free(request);
                continue;
            }
            xcb_convert_selection(FConn, FWindow, FClipboard, FUtf8, FSaved, XCB_CURRENT_TIME);
            xcb_flush(FConn);
            if (xcb_generic_event_t *notify = Wait(XCB_SELECTION_NOTIFY)) {
                free(notify);
                auto *property = xcb_get_property_reply(
                    FConn, xcb_get_property(FConn, 1, FWindow, FSaved, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
                if (property) {
                    FText.assign(static_cast<const char *>(xcb_get_property_value(property)),
                                 std::size_t(xcb_get_property_value_length(property)));
                    free(property);
                }
            }
            xcb_selection_notify_event_t answer{};
            answer.response_type = XCB_SELECTION_NOTIFY;
            answer.time = request->time;
            answer.requestor = request->requestor;
            answer.selection = request->selection;
            answer.target = request->target;
            answer.property = request->property;
            xcb_send_event(FConn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&answer));
            xcb_flush(FConn);
            free(request);
            FDone = true;
            return;
        }
    }

    xcb_connection_t *FConn = nullptr;
    xcb_window_t FWindow = 0;
    xcb_atom_t FManager = 0, FSaveTargets = 0, FClipboard = 0, FUtf8 = 0, FSaved = 0;
    std::thread FThread;
    std::atomic<bool> FStop{false}, FDone{false};
    std::string FText;
};

} // namespace

#ifdef VOXTRAIL_PROGRAM
// The crashed process copies and lets the helper go at once: the text still reaches the
// clipboard, and the manager has it when the helper is gone.
TEST(CrashUiClipboard, TheTextOutlivesTheHelper)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    TPrivateXServer server;
    ASSERT_TRUE(server.Start(xvfb)) << "Xvfb gave no display";
    const std::string display = server.Display().toStdString();
    TFakeClipboardManager manager;
    ASSERT_TRUE(manager.Start(display));

    TEnvSetting onDisplay("DISPLAY", display.c_str());
    TEnvSetting onX("QT_QPA_PLATFORM", "xcb");
    TEnvSetting noWayland("WAYLAND_DISPLAY", nullptr);
    TEnvSetting noLeaks("ASAN_OPTIONS", "detect_leaks=0");  // X and font libraries keep caches
    TCrashUiClient client;
    ASSERT_TRUE(client.Start(VOXTRAIL_PROGRAM));
    const pid_t pid = client.HelperPid();
    ASSERT_TRUE(client.Send(TUiFrameKind::Clipboard, EncodeText("the bug report\r\nline two")));
    client.Close();

    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the helper is gone
    EXPECT_TRUE(manager.Saved());
    EXPECT_EQ(manager.Text(), "the bug report\r\nline two");
}
#endif
