#pragma once
// Texts that many rows of a message list repeat (the names and addresses of the people one
// corresponds with, the user's own address in nearly every To) are kept once and shared by the
// rows, not copied into each: a large folder's list would otherwise hold thousands of copies of
// the same few names.
//
// The pool remembers a fixed number of texts, the newest one per slot of their hash, so it never
// grows: a text met again while it is still in its slot is shared, and a list of all different
// texts costs no more than the table. Any thread; the slots are locked in stripes, and each thread
// keeps the last texts it met in front of them.
#include <QString>

#include <array>
#include <cstddef>
#include <mutex>

class TTextPool
{
public:
    // The process's pool.
    static TTextPool &Shared();

    // Text becomes the pool's equal text when it holds one (sharing its data); otherwise the
    // pool keeps Text in that slot for the texts after it. Empty texts are left alone (they hold
    // no data).
    void Share(QString &Text);

private:
    static constexpr std::size_t Slots = 4096;
    static constexpr std::size_t Stripes = 64;
    static constexpr std::size_t ThreadSlots = 256; // per thread, in front of the slots

    std::array<QString, Slots> m_Texts;
    std::array<std::mutex, Stripes> m_Locks;
};
