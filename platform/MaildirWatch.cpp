/*
 * Wraps one non-blocking, close-on-exec inotify instance: open creates it once, add and remove
 * manage watches on it, and read drains the queued events into TWatchEvent values without waiting.
 * Until open succeeds, add returns -1, read returns nothing and remove does nothing.
 */
#include "platform/MaildirWatch.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

TMaildirWatch::~TMaildirWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TMaildirWatch::open()
{
    // A second open keeps the descriptor already made.
    if (m_fd < 0)
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return m_fd >= 0;
}

int TMaildirWatch::add(const QByteArray &Path, std::uint32_t Mask)
{
    if (m_fd < 0)
        return -1;
    return ::inotify_add_watch(m_fd, Path.constData(), Mask);
}

void TMaildirWatch::remove(int Wd)
{
    if (m_fd >= 0 && Wd >= 0)
        ::inotify_rm_watch(m_fd, Wd);
}

std::vector<TWatchEvent> TMaildirWatch::read()
{
    std::vector<TWatchEvent> out;
    if (m_fd < 0)
        return out;
    alignas(inotify_event) char buf[64 * 1024];
    // Reads until the queue is empty (EAGAIN, since the descriptor is non-blocking), so one call
    // returns every queued event.
    while (true) {
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // EAGAIN: nothing more queued
        }
        if (n == 0)
            break;
        for (ssize_t p = 0; p + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + p, sizeof ev);
            TWatchEvent e;
            e.Wd = ev.wd;
            e.Mask = ev.mask;
            e.Cookie = ev.cookie;
            if (ev.len > 0)
                e.Name = QByteArray(buf + p + sizeof(inotify_event));
            out.push_back(std::move(e));
            // Each record is the fixed header plus ev.len name bytes.
            p += ssize_t(sizeof(inotify_event) + ev.len);
        }
    }
    return out;
}
