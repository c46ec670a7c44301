#pragma once
// The report's field list and attachment list, and the address helpers of the send code.
//
// Both lists are read and changed from several threads (the handler thread, the report's
// calculation thread, the send thread), so every call takes the list's own mutex. A list tells
// its owner after every change: a settings object stores the persisted form in its key
// ("AddFields", "AddAttachs"); an exception marks its report header as changed.
//
// Persisted form: items joined by "|", the parts of an item by "=" (fields) or ">"
// (attachments). A "|", "=", ">" or "\" inside a part is written with a "\" in front, so a
// value holding a separator never splits into two items when it is read back.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// part with every "|", "=", ">" and "\" escaped by a "\".
std::string EscapeListPart(std::string_view Part);
// Undoes EscapeListPart: "\" + any byte is that byte (a "\" at the very end stays).
std::string UnescapeListPart(std::string_view Part);
// Splits Text at every Sep that has no "\" in front; the parts stay escaped. '' gives no part.
std::vector<std::string> SplitEscaped(std::string_view Text, char Sep);

// Recipient list: ";" becomes ",", runs of commas, blanks next to them and control characters
// become one comma, and the ends are trimmed. Returns the number of addresses (0 for '').
int NormaliseRecipients(std::string &List);
// "<" + Address + ">" when Address has no "<"; else Address from its "<" on (or whole with
// KeepWhole): "Ann <a@x>" -> "<a@x>".
std::string BracketAddress(std::string_view Address, bool KeepWhole = false);

// Told after every change of a list, with the list's persisted form.
using TListChanged = std::function<void(const std::string &Persisted)>;

class TIMEFields
{
public:
    // AcceptChanges: the list takes new names (the settings object's list does).
    explicit TIMEFields(bool AcceptChanges = true, TListChanged OnChanged = {});
    TIMEFields(const TIMEFields &) = delete;
    TIMEFields &operator=(const TIMEFields &) = delete;

    int Count() const;
    // '' outside 0..Count-1.
    std::string ItemName(int Index) const;
    std::string ItemValue(int Index) const;
    // Renames the pair at Index (a trimmed, non-empty name); false outside the range.
    bool SetItemName(int Index, std::string_view Name);
    // Index of the first pair whose name equals Name ignoring case, or -1.
    int FindItem(std::string_view Name) const;
    std::string Contents(std::string_view Name) const;
    // Name is trimmed. An empty Value deletes the pair; a new name goes to the insert position
    // (or the end); an existing pair is rewritten only when its name or value differ.
    void SetContents(std::string_view Name, std::string_view Value);
    void Add(std::string_view Name, std::string_view Value) { SetContents(Name, Value); }
    // Puts the pair at Position (clipped to 0..Count); the same name elsewhere is moved here.
    void Insert(int Position, std::string_view Name, std::string_view Value);
    bool Delete(int Index);
    bool DeleteName(std::string_view Name);
    void Clear();
    // 0 appends new pairs; from 1 on, new pairs go to that index and the position moves on.
    void SetInsertPosition(int Position);
    int InsertPosition() const;
    std::unique_ptr<TIMEFields> Clone() const;

    // "name=value|name=value", parts escaped.
    std::string Persisted() const;
    // Replaces the pairs by those of a persisted text, without telling the owner.
    void LoadPersisted(std::string_view Text);

private:
    struct TPair
    {
        std::string Name, Value;
    };
    int FindLocked(std::string_view Name) const;
    void InsertLocked(int Index, std::string Name, std::string Value);
    void DeleteLocked(int Index);
    std::string PersistedLocked() const;
    void Changed(std::unique_lock<std::mutex> &Lock);

    mutable std::mutex FLock;
    std::vector<TPair> FPairs;
    int FInsertPos = 0;
    bool FAcceptChanges;
    TListChanged FOnChanged;
};

struct TAttachment
{
    std::string File, SendAs, ZipName, FieldName;
};

class TIMEAttachments
{
public:
    explicit TIMEAttachments(TListChanged OnChanged = {});
    TIMEAttachments(const TIMEAttachments &) = delete;
    TIMEAttachments &operator=(const TIMEAttachments &) = delete;

    int Count() const;
    // False outside 0..Count-1.
    bool GetAttachment(int Index, TAttachment &Out) const;
    // SendAs defaults to the file's name without its folder, FieldName to SendAs without its
    // extension: "/x/rep.txt" -> "rep.txt", "rep".
    void Add(std::string_view File, std::string_view SendAs = {}, std::string_view ZipName = {},
             std::string_view FieldName = {});
    // Removes the first attachment of File (ignoring case); true when there was one.
    bool Delete(std::string_view File);
    void Clear();
    std::unique_ptr<TIMEAttachments> Clone() const;

    // "file>sendas>zip>field|...", parts escaped.
    std::string Persisted() const;
    void LoadPersisted(std::string_view Text);

private:
    std::string PersistedLocked() const;
    void Changed(std::unique_lock<std::mutex> &Lock);

    mutable std::mutex FLock;
    std::vector<TAttachment> FItems;
    TListChanged FOnChanged;
};

} // namespace vyx
