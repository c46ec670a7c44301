/*
 * Loads libssl once per process on a detached thread and resolves every entry point the reporter
 * calls into a TTlsLibrary; callers wait for that load only until their own deadline. The shared
 * TLoad record, guarded by its mutex, says whether the load has started and whether it is over,
 * and holds its result. The loader fills local copies and publishes them under the lock in one
 * step. A caller that times out gets null, and a later caller waits on the same load rather than
 * starting another.
 */
#include "crashreport/deliver/vyxTlsLibrary.h"

#include <condition_variable>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vyx {

namespace {

// The name the headers the reporter was built with go with.
const std::string &LibraryName()
{
    // The major version comes from the OpenSSL headers, so major version 3 gives "libssl.so.3".
    static const std::string name = "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);
    return name;
}

// One load for the process: started by the first caller, waited for by every caller until it
// is over. A caller whose bound ran out leaves it going.
struct TLoad
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Started = false;
    bool Over = false;
    TTlsLibrary Library;
    bool Loaded = false;
    std::string Error;
};

TLoad &Load()
{
    // A function-local static object would be destroyed at exit; this heap object outlives every
    // thread that might still lock it.
    static TLoad *load = new TLoad; // never freed: a thread given up on may still write into it
    return *load;
}

template <typename TFunction>
bool Resolve(void *Handle, const char *Name, TFunction &Function, std::string &Error)
{
    Function = reinterpret_cast<TFunction>(::dlsym(Handle, Name));
    if (!Function)
        Error = LibraryName() + " lacks " + Name;
    return Function != nullptr;
}

// Loads the library and finds its functions (libcrypto's through libssl, which needs it).
bool LoadLibrary(TTlsLibrary &Library, std::string &Error)
{
    // RTLD_NOW binds all symbols at load, so a missing dependency fails here; RTLD_LOCAL keeps
    // them out of the global scope, so lookups go through this handle.
    void *handle = ::dlopen(LibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        Error = LibraryName() + " could not be loaded" + (why ? std::string(": ") + why : std::string());
        return false;
    }
#define VYX_RESOLVE(name) Resolve(handle, #name, Library.name, Error)
    // The chain stops at the first missing name, and Error names that function.
    return VYX_RESOLVE(TLS_client_method) && VYX_RESOLVE(SSL_CTX_new) && VYX_RESOLVE(SSL_CTX_free)
           && VYX_RESOLVE(SSL_CTX_ctrl) && VYX_RESOLVE(SSL_CTX_set_verify)
           && VYX_RESOLVE(SSL_CTX_set_default_verify_paths) && VYX_RESOLVE(SSL_CTX_load_verify_locations)
           && VYX_RESOLVE(SSL_new) && VYX_RESOLVE(SSL_free) && VYX_RESOLVE(SSL_ctrl) && VYX_RESOLVE(SSL_get0_param)
           && VYX_RESOLVE(SSL_set_fd) && VYX_RESOLVE(SSL_connect) && VYX_RESOLVE(SSL_get_error)
           && VYX_RESOLVE(SSL_get_verify_result) && VYX_RESOLVE(SSL_write_ex) && VYX_RESOLVE(SSL_read_ex)
           && VYX_RESOLVE(SSL_shutdown) && VYX_RESOLVE(X509_VERIFY_PARAM_set1_host)
           && VYX_RESOLVE(X509_VERIFY_PARAM_set1_ip_asc) && VYX_RESOLVE(X509_verify_cert_error_string)
           && VYX_RESOLVE(ERR_get_error) && VYX_RESOLVE(ERR_error_string_n) && VYX_RESOLVE(ERR_clear_error);
#undef VYX_RESOLVE
}

} // namespace

const TTlsLibrary *TlsLibrary(std::chrono::steady_clock::time_point Deadline, std::string &Error)
{
    TLoad &load = Load();
    std::unique_lock lock(load.Mutex);
    if (!load.Started) {
        try {
            // The lambda holds a reference to the record that is never freed, so detaching is
            // sound even when every caller gives up.
            std::thread([&load] {
                TTlsLibrary library;
                std::string error;
                const bool loaded = LoadLibrary(library, error);
                std::lock_guard done(load.Mutex);
                load.Library = library;
                load.Loaded = loaded;
                load.Error = error;
                load.Over = true;
                load.Done.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            Error = "TLS is not available (no thread to load " + LibraryName() + " on)";
            return nullptr;
        }
        load.Started = true;
    }
    // The predicate returns at once when the load is already over and ignores spurious wakeups;
    // the lock is released meanwhile so the loader can publish.
    if (!load.Done.wait_until(lock, Deadline, [&] { return load.Over; })) {
        Error = "TLS is not available (" + LibraryName() + " was still loading when the time ran out)";
        return nullptr;
    }
    if (!load.Loaded) {
        Error = "TLS is not available (" + load.Error + ")";
        return nullptr;
    }
    // Only one loader ever runs, so Library is not written again after Over and this pointer stays
    // valid for the process's life.
    return &load.Library;
}

} // namespace vyx
