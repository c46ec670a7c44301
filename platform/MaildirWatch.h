#pragma once
// A thin owner of one inotify instance: the mail store watches each folder's cur/ and new/ and
// the root with it, so that changes made by other programs turn into notices.
#include <QByteArray>

#include <cstdint>
#include <vector>

struct TWatchEvent {
    int Wd = -1;
    std::uint32_t Mask = 0; // IN_* bits; IN_Q_OVERFLOW when events were lost
    std::uint32_t Cookie = 0;
    QByteArray Name;
};

class TMaildirWatch
{
public:
    TMaildirWatch() = default;
    ~TMaildirWatch();
    TMaildirWatch(const TMaildirWatch &) = delete;
    TMaildirWatch &operator=(const TMaildirWatch &) = delete;

    bool open();
    int fd() const { return m_fd; }
    // The watch descriptor, or -1. Watching a path again gives the same descriptor.
    int add(const QByteArray &Path, std::uint32_t Mask);
    void remove(int Wd);
    // Every event queued now, without waiting.
    std::vector<TWatchEvent> read();

private:
    int m_fd = -1;
};
