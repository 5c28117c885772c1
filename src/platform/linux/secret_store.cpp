/*
 * Reads, stores and removes one secret through libsecret's blocking calls, each under a time
 * limit. read() and write() put a Deadline on the stack, whose watcher thread cancels the call
 * when time runs out, and then check both the GError and the expiry; either one leads to fail(),
 * which throws. Schema, service and account together identify the entry, so changing one of them
 * hides what was stored before.
 */
#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillory::linux_desktop {

namespace {

const SecretSchema* schema() {
  // The null name ends the attribute list; the zeros after it fill the struct's reserved fields.
  static const SecretSchema s = {"org.quillory.Quillory",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr const char* SERVICE = "Quillory";

// Cancels a libsecret call that outlives the time-out: a locked keyring with a display
// opens an unlock prompt and the synchronous call would otherwise wait for ever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), watcher_([this, timeout] {
          std::unique_lock lock(mutex_);
          // The predicate also covers a call that finished before this thread began to wait:
          // `done_` is already true and the wait ends at once.
          if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    // Joined before the unref, since the watcher may still be using the cancellable.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  // Declared last, so that the mutex, the condition variable and the flags exist before the thread
  // uses them.
  std::thread watcher_;
};

[[noreturn]] void fail(GError* error, Deadline& deadline, std::chrono::milliseconds timeout) {
  // Expiry is checked first, because a cancelled call's own error would not mention the time-out.
  // `error` may be null here, when the call succeeded just as the time ran out.
  std::string message =
      deadline.expired() ? "credential store did not answer within " + std::to_string(timeout.count()) + " ms"
                         : std::string(error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  throw CredentialStoreError(message);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout, Secret secret)
    : timeout_(timeout),
      account_(secret == Secret::OpenRouterKey ? "openrouter_api_key" : "transcription_server_key"),
      label_(secret == Secret::OpenRouterKey ? "Quillory OpenRouter key"
                                             : "Quillory transcription server key") {}

std::string SecretServiceStore::read() {
  Deadline deadline(timeout_);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", SERVICE,
                                              "account", account_, nullptr);
  if (error || deadline.expired()) {
    if (secret) secret_password_free(secret);
    fail(error, deadline, timeout_);
  }
  // No error and no secret means that no entry is stored.
  if (!secret) return "";
  std::string key = secret;
  secret_password_free(secret);
  return key;
}

void SecretServiceStore::write(const std::string& key) {
  Deadline deadline(timeout_);
  GError* error = nullptr;
  // An empty key removes the entry, so a later read() gives an empty string. The call's return
  // value is not used: only a GError or the expiry counts as failure.
  if (key.empty()) {
    secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", SERVICE, "account",
                               account_, nullptr);
  } else {
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_, key.c_str(),
                               deadline.cancellable(), &error, "service", SERVICE, "account", account_,
                               nullptr);
  }
  if (error || deadline.expired()) fail(error, deadline, timeout_);
}

}  // namespace quillory::linux_desktop
