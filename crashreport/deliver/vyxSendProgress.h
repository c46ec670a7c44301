#pragma once
// What the delivery code tells the progress window while it sends: weighted steps and the
// position inside the current one. The window itself is built elsewhere and handed in; every
// call through the helpers below accepts none (an automatic send without a box, the tests).

#include <cstdint>
#include <string>

namespace vyx {

class ISendProgress
{
public:
    virtual ~ISendProgress() = default;
    virtual void AddStep(const std::string &Text, int64_t Weight) = 0;
    virtual void NextStep() = 0;
    // Thousandths of the current step.
    virtual void SetPosition(int Thousandths) = 0;
    virtual void Close() = 0;
};

// The texts of the transfer steps (the settings' MxLookMsg, ConnMsg, ...).
struct TProgressTexts
{
    std::string MxLook, Conn, Auth, SendMail, Field, SendAtt, SendFinal;
};

inline void ProgressAddStep(ISendProgress *Progress, const std::string &Text, int64_t Weight)
{
    if (Progress)
        Progress->AddStep(Text, Weight);
}
inline void ProgressNextStep(ISendProgress *Progress)
{
    if (Progress)
        Progress->NextStep();
}
inline void ProgressSetPosition(ISendProgress *Progress, int Thousandths)
{
    if (Progress)
        Progress->SetPosition(Thousandths);
}

} // namespace vyx
