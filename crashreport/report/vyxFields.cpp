/*
 * Implements the escaped persisted form shared by both lists, the recipient and address helpers,
 * and the two mutex-guarded lists. Every public method of TIMEFields and TIMEAttachments takes
 * FLock once; the *Locked helpers expect it to be held already, and public methods call them
 * rather than each other because std::mutex is not recursive. Each change ends in Changed, which
 * hands the owner the new persisted text while the lock is still held. LoadPersisted and Clone
 * replace or copy items without calling it. The field list also keeps an insert position that
 * InsertLocked and DeleteLocked shift so it stays beside the same neighbouring pair.
 */
#include "crashreport/report/vyxFields.h"

#include "crashreport/support/vyxStrings.h"

#include <algorithm>

namespace vyx {

namespace {

bool IsListSeparator(char C)
{
    // These are the four characters EscapeListPart prefixes with "\": the item separator, both
    // part separators and the escape itself, so "a=b" is written "a\=b".
    return C == '|' || C == '=' || C == '>' || C == '\\';
}

std::string FileNameOf(std::string_view Path)
{
    // With no slash the whole path is kept; "/x/rep.txt" gives "rep.txt", and a path ending in "/"
    // gives "".
    const size_t slash = Path.rfind('/');
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

std::string WithoutExtension(std::string_view Name)
{
    // Cuts at the last dot, so "a.tar.gz" gives "a.tar" and ".cfg" gives ""; a name with no dot
    // stays whole.
    const size_t dot = Name.rfind('.');
    return std::string(dot == std::string_view::npos ? Name : Name.substr(0, dot));
}

} // namespace

std::string EscapeListPart(std::string_view Part)
{
    std::string out;
    out.reserve(Part.size());
    for (char c : Part) {
        if (IsListSeparator(c))
            out += '\\';
        out += c;
    }
    return out;
}

std::string UnescapeListPart(std::string_view Part)
{
    std::string out;
    out.reserve(Part.size());
    for (size_t i = 0; i < Part.size(); ++i) {
        // The backslash is dropped and the byte after it is kept whatever it is: "x\=y" becomes
        // "x=y" and "x\\" becomes "x\".
        if (Part[i] == '\\' && i + 1 < Part.size())
            ++i;
        out += Part[i];
    }
    return out;
}

std::vector<std::string> SplitEscaped(std::string_view Text, char Sep)
{
    std::vector<std::string> parts;
    // This check is what makes '' give no part, while "|" still gives two empty parts.
    if (Text.empty())
        return parts;
    std::string current;
    for (size_t i = 0; i < Text.size(); ++i) {
        // An escaped pair is copied as it stands, so a Sep behind a backslash never splits, and
        // the escape is left for UnescapeListPart.
        if (Text[i] == '\\' && i + 1 < Text.size()) {
            current += Text[i];
            current += Text[++i];
        } else if (Text[i] == Sep) {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current += Text[i];
        }
    }
    // The last part is pushed even when empty, so "a|" yields "a" and "".
    parts.push_back(std::move(current));
    return parts;
}

int NormaliseRecipients(std::string &List)
{
    // Turning ";" into "," first lets one collapse handle mixed separators: "a;,b" becomes "a,,b",
    // then "a,b", counted as 2.
    std::replace(List.begin(), List.end(), ';', ',');
    CollapseCharRuns(List, ',');
    return CountItems(List, ',');
}

std::string BracketAddress(std::string_view Address, bool KeepWhole)
{
    const size_t open = Address.find('<');
    // Without "<" the address is wrapped whole even when KeepWhole is set: "a@x" gives "<a@x>".
    if (open == std::string_view::npos)
        return "<" + std::string(Address) + ">";
    return std::string(KeepWhole ? Address : Address.substr(open));
}

// ----- TIMEFields

TIMEFields::TIMEFields(bool AcceptChanges, TListChanged OnChanged)
    : FAcceptChanges(AcceptChanges), FOnChanged(std::move(OnChanged))
{
}

int TIMEFields::Count() const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(FPairs.size());
}

std::string TIMEFields::ItemName(int Index) const
{
    std::lock_guard lock(FLock);
    return Index >= 0 && Index < static_cast<int>(FPairs.size()) ? FPairs[Index].Name : "";
}

std::string TIMEFields::ItemValue(int Index) const
{
    std::lock_guard lock(FLock);
    return Index >= 0 && Index < static_cast<int>(FPairs.size()) ? FPairs[Index].Value : "";
}

bool TIMEFields::SetItemName(int Index, std::string_view Name)
{
    std::string name = TrimmedStr(Name);
    std::unique_lock lock(FLock);
    if (Index < 0 || Index >= static_cast<int>(FPairs.size()) || name.empty())
        return false;
    // An unchanged name returns true without telling the owner. A rename does not check other
    // pairs, so two pairs may share a name, and FindLocked then finds only the first.
    if (FPairs[Index].Name == name)
        return true;
    FPairs[Index].Name = std::move(name);
    Changed(lock);
    return true;
}

int TIMEFields::FindLocked(std::string_view Name) const
{
    // This is a linear scan with SameTextFold, so "Host" finds "host". Callers must hold FLock.
    for (size_t i = 0; i < FPairs.size(); ++i)
        if (SameTextFold(FPairs[i].Name, Name))
            return static_cast<int>(i);
    return -1;
}

int TIMEFields::FindItem(std::string_view Name) const
{
    std::lock_guard lock(FLock);
    return FindLocked(Name);
}

std::string TIMEFields::Contents(std::string_view Name) const
{
    std::lock_guard lock(FLock);
    const int index = FindLocked(TrimmedStr(Name));
    return index < 0 ? "" : FPairs[index].Value;
}

void TIMEFields::InsertLocked(int Index, std::string Name, std::string Value)
{
    FPairs.insert(FPairs.begin() + Index, TPair{std::move(Name), std::move(Value)});
    // This keeps FInsertPos on the same following pair. With position 3, an insert at 1 or 3 moves
    // it to 4, so the next new pair lands after this one; an insert at 4 leaves it, and 0 never
    // moves.
    if (FInsertPos > 0 && Index <= FInsertPos)
        ++FInsertPos;
}

void TIMEFields::DeleteLocked(int Index)
{
    FPairs.erase(FPairs.begin() + Index);
    // Position 0 means "append", so a set position never falls to 0 through a removal.
    if (FInsertPos > 1 && Index < FInsertPos)
        --FInsertPos;
}

void TIMEFields::SetContents(std::string_view Name, std::string_view Value)
{
    std::string name = TrimmedStr(Name);
    if (name.empty())
        return;
    std::unique_lock lock(FLock);
    const int index = FindLocked(name);
    // An empty value removes the pair even in a list that does not accept changes.
    if (Value.empty()) {
        if (index < 0)
            return;
        DeleteLocked(index);
    } else if (index >= 0) {
        TPair &pair = FPairs[index];
        // Names compare by case here, so a match that differs only in case, such as "host" for
        // "Host", is rewritten with the new spelling and reported.
        if (pair.Name == name && pair.Value == Value)
            return;
        pair.Name = std::move(name);
        pair.Value = std::string(Value);
    } else {
        // A list made without AcceptChanges only edits or removes pairs it already holds.
        if (!FAcceptChanges)
            return;
        const int count = static_cast<int>(FPairs.size());
        // A stale position is clipped: position 5 in a 3-pair list inserts at index 3, the same as
        // appending.
        InsertLocked(FInsertPos > 0 ? std::min(FInsertPos, count) : count, std::move(name),
                     std::string(Value));
    }
    Changed(lock);
}

void TIMEFields::Insert(int Position, std::string_view Name, std::string_view Value)
{
    std::string name = TrimmedStr(Name);
    if (name.empty())
        return;
    std::unique_lock lock(FLock);
    // An out-of-range Position is clipped first: -2 becomes 0.
    int position = std::clamp(Position, 0, static_cast<int>(FPairs.size()));
    const int existing = FindLocked(name);
    // existing equals position only when the name was found, since position is never negative.
    if (existing == position && FPairs[existing].Name == name && FPairs[existing].Value == Value)
        return;
    if (existing >= 0) {
        DeleteLocked(existing);
        // Removing an earlier pair shortens the list. In [A,B,C,D], moving B to 3 deletes it and
        // inserts it at 2, giving [A,C,B,D].
        if (existing < position)
            --position;
    } else if (!FAcceptChanges) {
        return;
    }
    InsertLocked(position, std::move(name), std::string(Value));
    Changed(lock);
}

bool TIMEFields::Delete(int Index)
{
    std::unique_lock lock(FLock);
    if (Index < 0 || Index >= static_cast<int>(FPairs.size()))
        return false;
    DeleteLocked(Index);
    Changed(lock);
    return true;
}

bool TIMEFields::DeleteName(std::string_view Name)
{
    std::unique_lock lock(FLock);
    const int index = FindLocked(TrimmedStr(Name));
    if (index < 0)
        return false;
    DeleteLocked(index);
    Changed(lock);
    return true;
}

void TIMEFields::Clear()
{
    std::unique_lock lock(FLock);
    if (FPairs.empty())
        return;
    // FInsertPos is left as it was, so after a clear new pairs go to min(position, count), which
    // starts at 0.
    FPairs.clear();
    Changed(lock);
}

void TIMEFields::SetInsertPosition(int Position)
{
    std::lock_guard lock(FLock);
    // A negative position means the same as 0: append.
    FInsertPos = std::max(Position, 0);
}

int TIMEFields::InsertPosition() const
{
    std::lock_guard lock(FLock);
    return FInsertPos;
}

std::unique_ptr<TIMEFields> TIMEFields::Clone() const
{
    // The copy accepts new names, has no owner callback and has insert position 0, so its changes
    // are reported to no one.
    auto copy = std::make_unique<TIMEFields>(true);
    std::lock_guard lock(FLock);
    copy->FPairs = FPairs;
    return copy;
}

std::string TIMEFields::PersistedLocked() const
{
    std::string out;
    for (const TPair &pair : FPairs) {
        if (!out.empty())
            out += '|';
        // For example, the pair ("a=b", "c") is written as "a\=b=c".
        out += EscapeListPart(pair.Name) + "=" + EscapeListPart(pair.Value);
    }
    return out;
}

std::string TIMEFields::Persisted() const
{
    std::lock_guard lock(FLock);
    return PersistedLocked();
}

void TIMEFields::LoadPersisted(std::string_view Text)
{
    std::vector<TPair> pairs;
    for (const std::string &item : SplitEscaped(Text, '|')) {
        std::vector<std::string> parts = SplitEscaped(item, '=');
        // The name is trimmed after unescaping. Pairs with an empty name or value are dropped,
        // since SetContents never stores an empty value, and parts past the second are ignored.
        std::string name = TrimmedStr(UnescapeListPart(parts.empty() ? "" : parts[0]));
        std::string value = parts.size() > 1 ? UnescapeListPart(parts[1]) : "";
        if (!name.empty() && !value.empty())
            pairs.push_back(TPair{std::move(name), std::move(value)});
    }
    std::lock_guard lock(FLock);
    FPairs = std::move(pairs);
}

void TIMEFields::Changed(std::unique_lock<std::mutex> &Lock)
{
    // Told under the list's lock, so owners see the changes in the order they were made; an
    // owner's handler never calls back into this list.
    (void)Lock;
    if (FOnChanged)
        FOnChanged(PersistedLocked());
}

// ----- TIMEAttachments

TIMEAttachments::TIMEAttachments(TListChanged OnChanged) : FOnChanged(std::move(OnChanged))
{
}

int TIMEAttachments::Count() const
{
    std::lock_guard lock(FLock);
    return static_cast<int>(FItems.size());
}

bool TIMEAttachments::GetAttachment(int Index, TAttachment &Out) const
{
    std::lock_guard lock(FLock);
    if (Index < 0 || Index >= static_cast<int>(FItems.size()))
        return false;
    Out = FItems[Index];
    return true;
}

void TIMEAttachments::Add(std::string_view File, std::string_view SendAs, std::string_view ZipName,
                          std::string_view FieldName)
{
    TAttachment item{std::string(File), std::string(SendAs), std::string(ZipName),
                     std::string(FieldName)};
    if (item.SendAs.empty())
        item.SendAs = FileNameOf(File);
    if (item.FieldName.empty())
        item.FieldName = WithoutExtension(item.SendAs);
    std::unique_lock lock(FLock);
    // Duplicates are kept: adding the same file twice gives two entries, and Delete removes only
    // the first.
    FItems.push_back(std::move(item));
    Changed(lock);
}

bool TIMEAttachments::Delete(std::string_view File)
{
    std::unique_lock lock(FLock);
    const auto found = std::find_if(FItems.begin(), FItems.end(), [&](const TAttachment &item) {
        return SameTextFold(item.File, File);
    });
    if (found == FItems.end())
        return false;
    FItems.erase(found);
    Changed(lock);
    return true;
}

void TIMEAttachments::Clear()
{
    std::unique_lock lock(FLock);
    if (FItems.empty())
        return;
    FItems.clear();
    Changed(lock);
}

std::unique_ptr<TIMEAttachments> TIMEAttachments::Clone() const
{
    auto copy = std::make_unique<TIMEAttachments>();
    std::lock_guard lock(FLock);
    copy->FItems = FItems;
    return copy;
}

std::string TIMEAttachments::PersistedLocked() const
{
    std::string out;
    for (const TAttachment &item : FItems) {
        if (!out.empty())
            out += '|';
        out += EscapeListPart(item.File) + ">" + EscapeListPart(item.SendAs) + ">" +
               EscapeListPart(item.ZipName) + ">" + EscapeListPart(item.FieldName);
    }
    return out;
}

std::string TIMEAttachments::Persisted() const
{
    std::lock_guard lock(FLock);
    return PersistedLocked();
}

void TIMEAttachments::LoadPersisted(std::string_view Text)
{
    std::vector<TAttachment> items;
    for (const std::string &record : SplitEscaped(Text, '|')) {
        std::vector<std::string> parts = SplitEscaped(record, '>');
        // Padding to four parts gives missing ones "", so "f>s" loads with an empty ZipName and
        // FieldName; Add's defaults are not applied here, and parts past the fourth are dropped.
        parts.resize(4);
        if (parts[0].empty())
            continue;
        items.push_back(TAttachment{UnescapeListPart(parts[0]), UnescapeListPart(parts[1]),
                                    UnescapeListPart(parts[2]), UnescapeListPart(parts[3])});
    }
    std::lock_guard lock(FLock);
    // The items are replaced without calling Changed, so loading never writes back to the owner.
    FItems = std::move(items);
}

void TIMEAttachments::Changed(std::unique_lock<std::mutex> &Lock)
{
    (void)Lock;
    // As with the fields, this runs under FLock and gives the owner the text of the whole list.
    if (FOnChanged)
        FOnChanged(PersistedLocked());
}

} // namespace vyx
