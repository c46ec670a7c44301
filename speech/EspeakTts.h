#pragma once
// espeak-ng's voices as engines of the older speech interface (SpeechApi4.h).
//
// espeak-ng keeps its state for the whole process, so one thread of ours makes every call into
// it: it lists the voices and speaks the texts of every engine in the order they were given,
// each with that engine's voice, speed and pitch. A text's audio goes to the engine's
// destination (Claim, WaveFormatSet with espeak's true rate, DataSet blocks, UnClaim); its word
// events become UTF-16 positions for the text's sink. With the speakers, word positions and
// "done" wait for playback to reach them (IAudioDest::MarkPlayback). AudioReset only raises a
// flag that the synthesis callback answers by stopping, so it returns at once; from its return
// on, the dropped text writes nothing more and reports nothing more.
#include "speech/SpeechApi4.h"

#include <vector>

namespace espeak {

// The ranges espeak-ng accepts; SpeedSet and PitchSet clamp to them, so that probing with the
// extremes finds them.
constexpr std::uint32_t kMinSpeed = 80;
constexpr std::uint32_t kMaxSpeed = 450;
constexpr std::uint32_t kDefaultSpeed = 175;
constexpr std::uint16_t kMinPitch = 0;
constexpr std::uint16_t kMaxPitch = 100;
constexpr std::uint16_t kDefaultPitch = 50;

// espeak-ng's voices; null when espeak-ng cannot start (its data missing).
std::unique_ptr<sapi4::ITtsEnum> CreateEspeakEnum();

// For each code point of Text, its UTF-16 offset, and one more entry for the end: espeak counts
// positions in code points, the program in UTF-16 units.
std::vector<std::uint32_t> CodePointOffsets(const QString &Text);

} // namespace espeak
