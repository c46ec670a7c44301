#pragma once

#include <optional>

// A system library opened when the program first needs it, not when the program starts: each
// library linked into the program is loaded before its window can show, with the libraries it
// needs in turn (the speech engines and the sound server's client pull in dozens).
//
// A table of the library's functions is filled once, on its first use, by name:
//
//   struct TEngineLib {
//       decltype(&::engine_speak) engine_speak = nullptr;
//   };
//   const TEngineLib *EngineLib()   // null when the library or one of its names is missing
//   {
//       static const std::optional<TEngineLib> lib = [] {
//           TSharedLibrary so("libengine.so.1");
//           TEngineLib l;
//           return so.Resolve(l.engine_speak, "engine_speak") ? std::optional(l) : std::nullopt;
//       }();
//       return lib ? &*lib : nullptr;
//   }
//
// The library stays loaded until the process ends: its threads and exit handlers may outlive
// any caller.
class TSharedLibrary
{
public:
    // SoName: the versioned name the linker would record (libengine.so.1).
    explicit TSharedLibrary(const char *SoName);

    bool Opened() const { return FHandle != nullptr; }

    // Sets Entry to the library's function or variable Name; false (Entry null) when the
    // library is not there or has no such name.
    template <typename T>
    bool Resolve(T *&Entry, const char *Name) const
    {
        Entry = reinterpret_cast<T *>(Symbol(Name));
        return Entry != nullptr;
    }

private:
    void *Symbol(const char *Name) const;

    void *FHandle = nullptr;
};

// The table and accessor of the comment above for a list of names, LIST(X) naming X(name) for
// each: `struct Table` with a pointer per name (to the function or variable of that name, as
// declared by the library's header) and `const Table *Accessor()`, which opens SoName at its
// first call and gives null when the library or any of the names is missing.
#define VYX_LIBRARY_ENTRY(Name) decltype(&::Name) Name = nullptr;
#define VYX_LIBRARY_RESOLVE(Name) &&Library.Resolve(Entries.Name, #Name)
#define VYX_SHARED_LIBRARY(Table, Accessor, SoName, LIST)                                                    \
    struct Table {                                                                                          \
        LIST(VYX_LIBRARY_ENTRY)                                                                             \
    };                                                                                                      \
    const Table *Accessor()                                                                                 \
    {                                                                                                       \
        static const std::optional<Table> loaded = []() -> std::optional<Table> {                           \
            const TSharedLibrary Library(SoName);                                                           \
            Table Entries;                                                                                  \
            if (Library.Opened() LIST(VYX_LIBRARY_RESOLVE))                                                 \
                return Entries;                                                                             \
            return std::nullopt;                                                                            \
        }();                                                                                                \
        return loaded ? &*loaded : nullptr;                                                                 \
    }
