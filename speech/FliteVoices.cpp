#include "speech/FliteVoices.h"

#include "applib/GlobStrings.h"
#include "platform/SharedLibrary.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <numeric>

extern "C" {
#include <flite/flite.h>
}

namespace sapi5 {

namespace {

const QString kSection = QStringLiteral("FliteVoices");

// ----- Flite itself

// Flite and its voices are opened when a voice first speaks.
#define VYX_FLITE_NAMES(X)                                                                                   \
    X(cst_errjmp) X(delete_utterance) X(feat_present) X(feat_set_float) X(flite_init) X(get_param_float)     \
        X(get_param_string) X(item_as) X(item_daughter) X(item_feat_float) X(item_feats) X(item_next)         \
            X(item_prev) X(new_utterance) X(relation_head) X(utt_init) X(utt_relation) X(utt_set_input_text) \
                X(utt_synth) X(utt_wave)
VYX_SHARED_LIBRARY(TFliteLib, Flite, "libflite.so.1", VYX_FLITE_NAMES)

// The voices are libraries of their own, each with one registration call (and no header).
using TRegisterVoice = cst_voice *(const char *VoxDir);

struct TFliteVoiceDef {
    const char *Description;
    const char *Library;
    const char *Register;
};

// The first is the default voice: clear, and quick to synthesise.
const TFliteVoiceDef kFliteVoices[] = {
    {"Flite kal16 - English (United States), male", "libflite_cmu_us_kal16.so.1", "register_cmu_us_kal16"},
    {"Flite slt - English (United States), female", "libflite_cmu_us_slt.so.1", "register_cmu_us_slt"},
    {"Flite rms - English (United States), male", "libflite_cmu_us_rms.so.1", "register_cmu_us_rms"},
    {"Flite awb - English (Scotland), male", "libflite_cmu_us_awb.so.1", "register_cmu_us_awb"},
    {"Flite kal - English (United States), male, 8 kHz", "libflite_cmu_us_kal.so.1", "register_cmu_us_kal"},
};
constexpr int kFliteVoiceCount = int(std::size(kFliteVoices));

// Flite shares its voices' feature values (reference counted without atomics) between the
// utterances made from them, so every call into it, from any voice object, goes one at a time.
std::mutex &FliteLock()
{
    static std::mutex lock;
    return lock;
}

// Under FliteLock. Registering a voice the second time hands out the same voice. Null when
// Flite or the voice's library is missing.
cst_voice *RegisteredVoice(int Index)
{
    static cst_voice *voices[kFliteVoiceCount] = {};
    static bool initialised = false;
    if (!Flite())
        return nullptr;
    if (!initialised) {
        Flite()->flite_init();
        initialised = true;
    }
    TRegisterVoice *doRegister = nullptr;
    if (!voices[Index] && TSharedLibrary(kFliteVoices[Index].Library).Resolve(doRegister, kFliteVoices[Index].Register))
        voices[Index] = doRegister(nullptr);
    return voices[Index];
}

// Rate -10..10 is a factor of three either way on the durations; pitch -10..10 moves the voice's
// mean pitch by that many semitones.
float DurationStretch(const cst_voice *Voice, int Rate)
{
    const float own = Flite()->get_param_float(Voice->features, "duration_stretch", 1.0f);
    return own * float(std::pow(3.0, -Rate / 10.0));
}

double PitchFactor(int Pitch) { return std::pow(2.0, Pitch / 12.0); }

void ApplyVoiceSettings(cst_utterance *Utt, const cst_voice *Voice, int Rate, int Pitch)
{
    Flite()->feat_set_float(Utt->features, "duration_stretch", DurationStretch(Voice, Rate));
    const float factor = float(PitchFactor(Pitch));
    if (Flite()->feat_present(Voice->features, "int_f0_target_mean")) {
        // Diphone voices: the intonation targets, range and all.
        const float mean = Flite()->get_param_float(Voice->features, "int_f0_target_mean", 100.0f);
        const float spread = Flite()->get_param_float(Voice->features, "int_f0_target_stddev", 10.0f);
        Flite()->feat_set_float(Utt->features, "int_f0_target_mean", mean * factor);
        Flite()->feat_set_float(Utt->features, "int_f0_target_stddev", spread * factor);
    } else {
        // Statistical voices keep their own mean and scale it by this.
        Flite()->feat_set_float(Utt->features, "f0_shift", factor);
    }
}

// Under FliteLock. Flite reports a fault by jumping to cst_errjmp, or ends the process when
// none is set; here it ends this sentence instead (what it had built is left: its state is
// unknown). Only plain C data live in this frame, so the jump skips no destructor.
cst_utterance *SynthesiseGuarded(const char *Text, cst_voice *Voice, int Rate, int Pitch)
{
    jmp_buf guard;
    jmp_buf *const previous = *Flite()->cst_errjmp;
    *Flite()->cst_errjmp = &guard;
    cst_utterance *volatile utt = nullptr;
    if (setjmp(guard) == 0) {
        utt = Flite()->new_utterance();
        Flite()->utt_set_input_text(utt, Text);
        Flite()->utt_init(utt, Voice);
        ApplyVoiceSettings(utt, Voice, Rate, Pitch);
        if (!Flite()->utt_synth(utt))
            utt = nullptr;
    } else {
        utt = nullptr;
    }
    *Flite()->cst_errjmp = previous;
    return utt;
}

// ----- text

// A piece of the caller's text as Flite gets it: UTF-8, with the UTF-16 offset (in the whole
// text) that each byte came from.
struct TFliteText {
    QByteArray Utf8;
    std::vector<int> Utf16At; // one per byte, and one more for the end
};

void AppendCodePoint(TFliteText &Out, char32_t Code, int Utf16Pos)
{
    char bytes[4];
    int count = 0;
    if (Code < 0x80) {
        bytes[count++] = char(Code);
    } else if (Code < 0x800) {
        bytes[count++] = char(0xC0 | (Code >> 6));
        bytes[count++] = char(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
        bytes[count++] = char(0xE0 | (Code >> 12));
        bytes[count++] = char(0x80 | ((Code >> 6) & 0x3F));
        bytes[count++] = char(0x80 | (Code & 0x3F));
    } else {
        bytes[count++] = char(0xF0 | (Code >> 18));
        bytes[count++] = char(0x80 | ((Code >> 12) & 0x3F));
        bytes[count++] = char(0x80 | ((Code >> 6) & 0x3F));
        bytes[count++] = char(0x80 | (Code & 0x3F));
    }
    Out.Utf8.append(bytes, count);
    Out.Utf16At.insert(Out.Utf16At.end(), count, Utf16Pos);
}

void AppendAscii(TFliteText &Out, const char *Text, int Utf16Pos)
{
    for (; *Text; ++Text)
        AppendCodePoint(Out, char32_t(*Text), Utf16Pos);
}

// Flite reads English: typographic quotes and dashes become the ASCII ones it knows, every
// kind of space a space, control characters (a NUL would end its text) spaces, and invisible
// joiners nothing. Everything else goes as it is.
void AppendForFlite(TFliteText &Out, char32_t Code, int Utf16Pos)
{
    switch (Code) {
    case 0x2018: case 0x2019: case 0x201A: case 0x2032:
        return AppendCodePoint(Out, '\'', Utf16Pos);
    case 0x201C: case 0x201D: case 0x201E: case 0x2033:
        return AppendCodePoint(Out, '"', Utf16Pos);
    case 0x2010: case 0x2011: case 0x2013: case 0x2014: case 0x2212:
        return AppendCodePoint(Out, '-', Utf16Pos);
    case 0x2026:
        return AppendAscii(Out, "...", Utf16Pos);
    case 0x200B: case 0x200C: case 0x200D: case 0x2060: case 0xFEFF:
        return;
    default:
        break;
    }
    const bool keptControl = Code == '\n' || Code == '\t' || Code == '\r';
    const bool control = (Code < 0x20 && !keptControl) || (Code >= 0x7F && Code < 0xA0);
    const bool space = Code > 0x7F && Code < 0x10000 && QChar(char16_t(Code)).isSpace();
    AppendCodePoint(Out, control || space ? char32_t(' ') : Code, Utf16Pos);
}

TFliteText ToFliteText(const QString &Text, int Begin, int End)
{
    TFliteText out;
    out.Utf8.reserve(End - Begin);
    out.Utf16At.reserve(std::size_t(End - Begin) + 1);
    for (int i = Begin; i < End; ++i) {
        const QChar c = Text.at(i);
        if (c.isHighSurrogate() && i + 1 < End && Text.at(i + 1).isLowSurrogate()) {
            AppendForFlite(out, QChar::surrogateToUcs4(c, Text.at(i + 1)), i);
            ++i;
        } else if (c.isSurrogate()) {
            AppendCodePoint(out, ' ', i); // half a pair says nothing
        } else {
            AppendForFlite(out, c.unicode(), i);
        }
    }
    out.Utf16At.push_back(End);
    return out;
}

struct TSpan {
    int Begin;
    int End;
};

bool EndsSentence(const QString &Text, int I)
{
    const QChar c = Text.at(I);
    const bool nextIsSpace = I + 1 == Text.size() || Text.at(I + 1).isSpace();
    if ((c == u'.' || c == u'!' || c == u'?' || c == u';' || c == u':') && nextIsSpace)
        return true;
    // A blank line ends a paragraph.
    if (c != u'\n')
        return false;
    int j = I + 1;
    while (j < Text.size() && (Text.at(j) == u'\r' || Text.at(j) == u' ' || Text.at(j) == u'\t'))
        ++j;
    return j < Text.size() && Text.at(j) == u'\n';
}

// Flite synthesises one utterance at a time before any of it can sound: sentences keep the
// first sound quick and a purge prompt. A sentence without an end is cut at a space.
std::vector<TSpan> SplitIntoSentences(const QString &Text)
{
    constexpr int kMaxLength = 400;
    std::vector<TSpan> spans;
    int begin = 0;
    int lastSpace = -1;
    auto take = [&](int End) {
        if (End <= begin)
            return;
        bool hasText = false;
        for (int i = begin; i < End && !hasText; ++i)
            hasText = !Text.at(i).isSpace();
        if (hasText)
            spans.push_back({begin, End});
        begin = End;
        lastSpace = -1;
    };
    for (int i = 0; i < Text.size(); ++i) {
        if (Text.at(i).isSpace())
            lastSpace = i;
        if (EndsSentence(Text, i)) {
            take(i + 1);
        } else if (i + 1 - begin >= kMaxLength) {
            int cut = lastSpace > begin ? lastSpace + 1 : i + 1;
            if (cut < Text.size() && Text.at(cut).isLowSurrogate())
                ++cut;
            take(cut);
            i = cut - 1;
        }
    }
    take(int(Text.size()));
    return spans;
}

// ----- synthesis

struct TWordMark {
    std::size_t Sample; // where the word starts in the sentence's samples
    int Position;       // UTF-16 offset in the caller's text
    int Length;
};

struct TSentenceSound {
    std::vector<std::int16_t> Samples;
    int SampleRate = 0;
    std::vector<TWordMark> Words;
};

const char *TokenFeature(const cst_item *Token, const char *Name)
{
    return Flite()->get_param_string(Flite()->item_feats(Token), Name, "");
}

// The start of a token's first spoken sound in seconds; negative when the token says nothing.
float TokenStart(const cst_item *Token)
{
    for (cst_item *word = Flite()->item_daughter(Flite()->item_as(Token, "Token")); word; word = Flite()->item_next(word)) {
        const cst_item *syllable = Flite()->item_daughter(Flite()->item_as(word, "SylStructure"));
        const cst_item *segment = syllable ? Flite()->item_daughter(syllable) : nullptr;
        if (!segment)
            continue;
        const cst_item *previous = Flite()->item_prev(Flite()->item_as(segment, "Segment"));
        return previous ? Flite()->item_feat_float(previous, "end") : 0.0f;
    }
    return -1.0f;
}

// Flite's tokens carry their text (and the spaces and punctuation around it) but not where it
// was: the pieces follow each other, so a running offset finds each, and a search takes over
// where Flite changed a token.
std::vector<TWordMark> WordMarks(cst_utterance *Utt, const TFliteText &Text, const cst_wave *Wave)
{
    std::vector<TWordMark> marks;
    qsizetype offset = 0;
    std::size_t lastSample = 0;
    for (cst_item *token = Flite()->relation_head(Flite()->utt_relation(Utt, "Token")); token; token = Flite()->item_next(token)) {
        const QByteArray name(TokenFeature(token, "name"));
        if (name.isEmpty())
            continue;
        const qsizetype expected = offset + qstrlen(TokenFeature(token, "whitespace")) +
                                   qstrlen(TokenFeature(token, "prepunctuation"));
        qsizetype at = Text.Utf8.mid(expected, name.size()) == name ? expected : Text.Utf8.indexOf(name, offset);
        if (at < 0)
            continue;
        offset = at + name.size();
        const QByteArray punc(TokenFeature(token, "punc"));
        if (Text.Utf8.mid(offset, punc.size()) == punc)
            offset += punc.size();
        const float start = TokenStart(token);
        if (start < 0)
            continue;
        const double sample = std::round(double(start) * Wave->sample_rate);
        lastSample = std::max(lastSample, std::min(std::size_t(std::max(sample, 0.0)), std::size_t(Wave->num_samples)));
        const int position = Text.Utf16At[std::size_t(at)];
        const int end = Text.Utf16At[std::size_t(at + name.size())];
        marks.push_back({lastSample, position, end - position});
    }
    return marks;
}

bool SynthesiseSentence(const TFliteText &Text, int Voice, int Rate, int Pitch, TSentenceSound *Out)
{
    std::lock_guard<std::mutex> lock(FliteLock());
    cst_voice *voice = RegisteredVoice(Voice);
    if (!voice)
        return false;
    cst_utterance *utt = SynthesiseGuarded(Text.Utf8.constData(), voice, Rate, Pitch);
    if (!utt)
        return false;
    const cst_wave *wave = Flite()->utt_wave(utt);
    const bool ok = wave && wave->num_channels == 1 && wave->sample_rate > 0;
    if (ok) {
        Out->SampleRate = wave->sample_rate;
        Out->Samples.assign(wave->samples, wave->samples + wave->num_samples);
        Out->Words = WordMarks(utt, Text, wave);
    }
    Flite()->delete_utterance(utt);
    return ok;
}

int SampleRateOfFormat(int FormatType)
{
    // The stream formats come in groups of four (8/16 bits, mono/stereo) per rate from 8 kHz.
    static const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const int group = (FormatType - 4) / 4;
    return FormatType >= 4 && group < int(std::size(rates)) ? rates[group] : 22050;
}

} // namespace

// A windowed-sinc resampler: band-limited (an 8 kHz voice brings no images of its spectrum
// into a 22 kHz file, and a faster rate is filtered below the new Nyquist frequency), without
// delay, and exactly as long as the input lasted. An output sample falls between two input
// samples at one of To / gcd(From, To) fractions, so the filter's taps are worked out once per
// fraction: a long text (minutes of speech) costs a few multiplications a tap, not two
// trigonometric functions.
std::vector<std::int16_t> ResampleSpeech(const std::int16_t *Samples, std::size_t Count, int From, int To)
{
    if (Count == 0 || From <= 0 || To <= 0)
        return {};
    if (From == To)
        return std::vector<std::int16_t>(Samples, Samples + Count);
    constexpr int HalfTaps = 16;
    const std::size_t outCount = static_cast<std::size_t>((std::uint64_t(Count) * To + From / 2) / From);
    const double cutoff = std::min(1.0, double(To) / From); // of the input's Nyquist frequency
    const double reach = HalfTaps / cutoff;                 // input samples on either side
    const std::uint64_t g = std::gcd(std::uint64_t(From), std::uint64_t(To));
    const std::uint64_t phases = std::uint64_t(To) / g;

    // The taps of the output samples that lie Fraction / phases past an input sample: the
    // offset of the first input sample they reach, and one weight per input sample from there.
    struct TPhase {
        long First = 0;
        std::vector<double> Weights;
    };
    std::vector<TPhase> table(phases);
    for (std::uint64_t p = 0; p < phases; ++p) {
        const double fraction = double(p) / double(phases);
        TPhase &phase = table[p];
        phase.First = long(std::ceil(fraction - reach));
        const long last = long(std::floor(fraction + reach));
        for (long k = phase.First; k <= last; ++k) {
            const double x = fraction - double(k);
            const double arg = M_PI * x * cutoff;
            const double sinc = arg == 0 ? 1.0 : std::sin(arg) / arg;
            const double window = 0.5 + 0.5 * std::cos(M_PI * x / reach);
            phase.Weights.push_back(cutoff * sinc * window);
        }
    }

    std::vector<std::int16_t> out(outCount);
    for (std::size_t i = 0; i < outCount; ++i) {
        // Output sample i lies at i * From / To input samples: a whole part and a fraction.
        const std::uint64_t position = std::uint64_t(i) * std::uint64_t(From);
        const long whole = long(position / std::uint64_t(To));
        const TPhase &phase = table[(position % std::uint64_t(To)) / g];
        double sum = 0;
        const long start = whole + phase.First;
        const long begin = std::max(0L, start);
        const long end = std::min(long(Count), start + long(phase.Weights.size()));
        for (long k = begin; k < end; ++k)
            sum += Samples[k] * phase.Weights[std::size_t(k - start)];
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L));
    }
    return out;
}

// ----- TWavFileStream

TWavFileStream::~TWavFileStream() { Close(nullptr); }

void TWavFileStream::SetFormat(int FormatType)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_FormatRate = SampleRateOfFormat(FormatType);
}

bool TWavFileStream::Open(const QString &FileName, QString *ErrorText)
{
    Close(nullptr);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_File.setFileName(FileName);
    m_FileName = FileName;
    m_SampleRate = 0;
    m_DataBytes = 0;
    m_WriteError.clear();
    if (m_File.open(QIODevice::WriteOnly | QIODevice::Truncate) && WriteHeader(m_FormatRate))
        return true;
    if (ErrorText)
        *ErrorText = LangFormat(kSection, QStringLiteral("CannotCreate"), {FileName, m_File.errorString()});
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    return false;
}

bool TWavFileStream::Close(QString *ErrorText)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_File.isOpen())
        return true;
    if (m_WriteError.isEmpty() && !(WriteHeader(m_SampleRate ? m_SampleRate : m_FormatRate) && m_File.flush()))
        m_WriteError = m_File.errorString();
    m_File.close();
    if (m_WriteError.isEmpty() && m_File.error() != QFileDevice::NoError)
        m_WriteError = m_File.errorString();
    if (m_WriteError.isEmpty())
        return true;
    if (ErrorText)
        *ErrorText = LangFormat(kSection, QStringLiteral("WriteFailed"), {m_FileName, m_WriteError});
    return false;
}

int TWavFileStream::FormatRate() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_FormatRate;
}

QString TWavFileStream::FileName() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_FileName;
}

bool TWavFileStream::WriteSamples(const std::int16_t *Samples, std::size_t Count, int SampleRate)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_File.isOpen() || SampleRate <= 0)
        return false;
    if (!m_WriteError.isEmpty())
        return false;
    // The file keeps its format's rate (22 kHz for format 22), whatever the voice's rate.
    m_SampleRate = m_FormatRate;
    std::vector<std::int16_t> converted;
    if (SampleRate != m_SampleRate) {
        converted = ResampleSpeech(Samples, Count, SampleRate, m_SampleRate);
        Samples = converted.data();
        Count = converted.size();
    }
    QByteArray bytes(qsizetype(Count * 2), Qt::Uninitialized);
    for (std::size_t i = 0; i < Count; ++i)
        qToLittleEndian<std::int16_t>(Samples[i], bytes.data() + 2 * i);
    if (m_File.write(bytes) != bytes.size()) {
        m_WriteError = m_File.errorString();
        return false;
    }
    m_DataBytes += std::uint64_t(bytes.size());
    return true;
}

// The 46-byte header: "fmt " with the 18-byte wave format (extra size 0), then "data".
bool TWavFileStream::WriteHeader(int SampleRate)
{
    const std::uint32_t data = std::uint32_t(std::min<std::uint64_t>(m_DataBytes, 0xFFFFFFFFu - 46));
    char header[46];
    auto put32 = [&](int At, std::uint32_t Value) { qToLittleEndian<std::uint32_t>(Value, header + At); };
    auto put16 = [&](int At, std::uint16_t Value) { qToLittleEndian<std::uint16_t>(Value, header + At); };
    std::memcpy(header, "RIFF", 4);
    put32(4, 38 + data);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 18);
    put16(20, 1); // PCM
    put16(22, 1); // mono
    put32(24, std::uint32_t(SampleRate));
    put32(28, std::uint32_t(SampleRate) * 2);
    put16(32, 2);
    put16(34, 16);
    put16(36, 0);
    std::memcpy(header + 38, "data", 4);
    put32(42, data);
    const qint64 end = m_File.pos();
    const bool ok = m_File.seek(0) && m_File.write(header, sizeof header) == qint64(sizeof header);
    return ok && m_File.seek(std::max<qint64>(end, sizeof header));
}

// ----- the voices

QStringList FliteVoiceDescriptions()
{
    QStringList names;
    for (const TFliteVoiceDef &voice : kFliteVoices)
        names << QString::fromLatin1(voice.Description);
    return names;
}

struct TFliteVoice::TSpeakersJob {
    IPcmPlayer *Player = nullptr; // null: nothing sounds, events go at once
    bool Tried = false;
    bool Started = false;
};

TFliteVoice::TFliteVoice() : m_Worker([this] { Run(); }) {}

TFliteVoice::~TFliteVoice()
{
    {
        std::lock_guard<std::recursive_mutex> events(m_EventLock);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Stopping = true;
        m_Queue.clear();
        m_PurgedThrough = m_LastId;
        m_Paused = false;
    }
    m_Changed.notify_all();
    UpdatePlayer(true);
    m_Worker.join();
    std::unique_ptr<IPcmPlayer> player;
    {
        std::lock_guard<std::mutex> out(m_OutputLock);
        player = std::move(m_Player);
    }
}

void TFliteVoice::SetEvents(TVoiceEvents Events)
{
    std::lock_guard<std::recursive_mutex> events(m_EventLock);
    m_Events = std::move(Events);
}

QStringList TFliteVoice::VoiceTokens() const { return FliteVoiceDescriptions(); }

bool TFliteVoice::SetVoice(int TokenIndex)
{
    if (TokenIndex < 0 || TokenIndex >= kFliteVoiceCount)
        return false;
    m_Voice = TokenIndex;
    return true;
}

int TFliteVoice::Voice() const { return m_Voice; }

void TFliteVoice::SetRate(int Rate) { m_Rate = std::clamp(Rate, -10, 10); }

int TFliteVoice::Rate() const { return m_Rate; }

void TFliteVoice::SetPitch(int Pitch) { m_Pitch = std::clamp(Pitch, -10, 10); }

int TFliteVoice::Pitch() const { return m_Pitch; }

void TFliteVoice::SetOutputStream(ISpFileStream *Stream)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Stream = Stream;
}

std::uint64_t TFliteVoice::Speak(const QString &Text, std::uint32_t Flags)
{
    if (Flags & SVSFPurgeBeforeSpeak)
        Purge();
    if (Text.isEmpty())
        return 0;
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        id = ++m_LastId;
        m_Queue.push_back({id, Text, m_Stream, m_Voice, m_Rate, m_Pitch});
    }
    m_Changed.notify_all();
    if (!(Flags & SVSFlagsAsync))
        WaitUntilDone(id, -1);
    return id;
}

// Everything handed out so far is dropped: queued texts, the one being synthesised (the worker
// checks between sentences and after each write) and the audio queued at the speakers.
void TFliteVoice::Purge()
{
    {
        std::lock_guard<std::recursive_mutex> events(m_EventLock);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_PurgedThrough = m_LastId;
        m_Queue.clear();
        m_Paused = false;
    }
    m_Changed.notify_all();
    UpdatePlayer(true);
}

void TFliteVoice::Pause()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Paused = true;
    }
    UpdatePlayer(false);
}

void TFliteVoice::Resume()
{
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Paused = false;
    }
    m_Changed.notify_all();
    UpdatePlayer(false);
}

// The player takes the pause state as it is once its lock is held, so calls from several
// threads leave it as the last one set it.
void TFliteVoice::UpdatePlayer(bool Cancel)
{
    std::lock_guard<std::mutex> out(m_OutputLock);
    if (!m_Player)
        return;
    if (Cancel)
        m_Player->Cancel();
    bool paused;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        paused = m_Paused;
    }
    m_Player->SetPaused(paused);
}

bool TFliteVoice::WaitUntilDone(std::uint64_t Utterance, int TimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    if (Utterance == 0)
        return true;
    if (Utterance > m_LastId)
        return false;
    const auto over = [&] { return Utterance <= m_LastEnded || Utterance <= m_PurgedThrough; };
    if (TimeoutMs < 0) {
        m_Changed.wait(lock, over);
        return true;
    }
    return m_Changed.wait_for(lock, std::chrono::milliseconds(TimeoutMs), over);
}

QString TFliteVoice::LastError() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_LastError;
}

void TFliteVoice::SetLastError(const QString &Text)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_LastError = Text;
}

bool TFliteVoice::Dropped(std::uint64_t Id) const { return Id <= m_PurgedThrough; }

// ----- the worker

void TFliteVoice::Run()
{
    TJob job;
    while (NextJob(&job)) {
        try {
            SpeakJob(job);
        } catch (const std::exception &e) {
            // Out of memory and the like: the text ends here, so no one waits for it forever.
            SetLastError(QString::fromLocal8Bit(e.what()));
            DeliverEnd(job.Id);
        }
    }
}

bool TFliteVoice::NextJob(TJob *Job)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&] { return m_Stopping || !m_Queue.empty(); });
    if (m_Stopping)
        return false;
    *Job = std::move(m_Queue.front());
    m_Queue.pop_front();
    return true;
}

// False when the text was dropped meanwhile.
bool TFliteVoice::WaitWhilePaused(std::uint64_t Id)
{
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait(lock, [&] { return !m_Paused || m_Stopping || Dropped(Id); });
    return !m_Stopping && !Dropped(Id);
}

void TFliteVoice::SpeakJob(const TJob &Job)
{
    if (Job.Stream)
        SpeakToFile(Job);
    else
        SpeakToSpeakers(Job);
}

void TFliteVoice::SpeakToFile(const TJob &Job)
{
    DeliverStart(Job.Id);
    for (const TSpan &span : SplitIntoSentences(Job.Text)) {
        if (!WaitWhilePaused(Job.Id))
            return;
        TSentenceSound sound;
        if (!SynthesiseSentence(ToFliteText(Job.Text, span.Begin, span.End), Job.Voice, Job.Rate, Job.Pitch, &sound))
            continue;
        // The whole sentence goes to the file's rate at once (no seams at the words).
        const int fileRate = Job.Stream->FormatRate();
        if (fileRate > 0 && sound.SampleRate != fileRate) {
            sound.Samples = ResampleSpeech(sound.Samples.data(), sound.Samples.size(), sound.SampleRate, fileRate);
            for (TWordMark &word : sound.Words)
                word.Sample = std::min<std::size_t>(sound.Samples.size(),
                                                    std::uint64_t(word.Sample) * fileRate / sound.SampleRate);
            sound.SampleRate = fileRate;
        }
        std::size_t written = 0;
        for (const TWordMark &word : sound.Words) {
            Job.Stream->WriteSamples(sound.Samples.data() + written, word.Sample - written, sound.SampleRate);
            written = word.Sample;
            DeliverWord(Job.Id, word.Position, word.Length);
        }
        Job.Stream->WriteSamples(sound.Samples.data() + written, sound.Samples.size() - written, sound.SampleRate);
    }
    DeliverEnd(Job.Id);
}

void TFliteVoice::SpeakToSpeakers(const TJob &Job)
{
    TSpeakersJob out;
    const std::uint64_t id = Job.Id;
    for (const TSpan &span : SplitIntoSentences(Job.Text)) {
        if (!WaitWhilePaused(id))
            return;
        TSentenceSound sound;
        if (!SynthesiseSentence(ToFliteText(Job.Text, span.Begin, span.End), Job.Voice, Job.Rate, Job.Pitch, &sound))
            continue;
        if (!out.Tried || (out.Player && sound.SampleRate != m_PlayerRate)) {
            out.Tried = true;
            out.Player = OpenPlayer(sound.SampleRate);
        }
        if (!out.Started) {
            Emit(out, [this, id] { DeliverStart(id); });
            out.Started = true;
        }
        std::size_t written = 0;
        for (const TWordMark &word : sound.Words) {
            if (out.Player && word.Sample > written)
                out.Player->Write(sound.Samples.data() + written, (word.Sample - written) * 2);
            written = word.Sample;
            Emit(out, [this, id, word] { DeliverWord(id, word.Position, word.Length); });
        }
        if (out.Player && sound.Samples.size() > written)
            out.Player->Write(sound.Samples.data() + written, (sound.Samples.size() - written) * 2);
        // Audio written after a purge cancelled the player is dropped here: nothing of a later
        // text can be queued yet, as this thread writes it.
        if (Dropped(id)) {
            if (out.Player)
                out.Player->Cancel();
            return;
        }
    }
    if (!out.Started) {
        // Nothing to say: the events still follow the audio of the texts before.
        out.Player = m_PlayerRate ? m_Player.get() : nullptr;
        Emit(out, [this, id] { DeliverStart(id); });
    }
    Emit(out, [this, id] { DeliverEnd(id); });
}

void TFliteVoice::Emit(TSpeakersJob &Out, std::function<void()> Event)
{
    if (Out.Player)
        Out.Player->Mark(std::move(Event));
    else
        Event();
}

// Only this thread makes or reopens the player, so it may use it without the lock; a purge
// may cancel it at any time.
IPcmPlayer *TFliteVoice::OpenPlayer(int SampleRate)
{
    if (m_Player && m_PlayerRate == SampleRate)
        return m_Player.get();
    if (!m_Player) {
        std::unique_ptr<IPcmPlayer> made = CreatePcmPlayer();
        if (!made) {
            SetLastError(LangText(kSection, QStringLiteral("NoSpeakers")));
            return nullptr;
        }
        std::lock_guard<std::mutex> out(m_OutputLock);
        m_Player = std::move(made);
    } else if (m_PlayerRate) {
        m_Player->Close(); // the audio at the other rate plays out, its marks run
    }
    m_PlayerRate = 0;
    QString error;
    if (!m_Player->Open(TPcmFormat{SampleRate, 1}, &error)) {
        SetLastError(error.isEmpty() ? LangText(kSection, QStringLiteral("NoSpeakers")) : error);
        return nullptr;
    }
    m_PlayerRate = SampleRate;
    UpdatePlayer(false);
    return m_Player.get();
}

// ----- events

void TFliteVoice::DeliverStart(std::uint64_t Id)
{
    std::lock_guard<std::recursive_mutex> events(m_EventLock);
    if (!Dropped(Id) && m_Events.OnStartStream)
        m_Events.OnStartStream(Id);
}

void TFliteVoice::DeliverWord(std::uint64_t Id, int Position, int Length)
{
    std::lock_guard<std::recursive_mutex> events(m_EventLock);
    if (!Dropped(Id) && m_Events.OnWord)
        m_Events.OnWord(Id, Position, Length);
}

// Once per text: a text that ended (or was dropped) has nothing more to say.
void TFliteVoice::DeliverEnd(std::uint64_t Id)
{
    {
        std::lock_guard<std::recursive_mutex> events(m_EventLock);
        bool ended;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            ended = Id <= m_LastEnded;
        }
        if (!ended && !Dropped(Id) && m_Events.OnEndStream)
            m_Events.OnEndStream(Id);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_LastEnded = std::max(m_LastEnded, Id);
    }
    m_Changed.notify_all();
}

std::unique_ptr<ISpVoice> CreateFliteVoice() { return std::make_unique<TFliteVoice>(); }

// ----- the interface's entry points

namespace {
std::mutex gFactoryLock;
TSpVoiceFactory gVoiceFactory;
} // namespace

std::unique_ptr<ISpVoice> CreateSpVoice()
{
    TSpVoiceFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryLock);
        factory = gVoiceFactory;
    }
    return factory ? factory() : CreateFliteVoice();
}

std::unique_ptr<ISpFileStream> CreateSpFileStream() { return std::make_unique<TWavFileStream>(); }

void SetSpVoiceFactory(TSpVoiceFactory Factory)
{
    std::lock_guard<std::mutex> lock(gFactoryLock);
    gVoiceFactory = std::move(Factory);
}

} // namespace sapi5
