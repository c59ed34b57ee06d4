// The Secret Service back-end (Linux): one item per entry in the default
// keyring, found by the attributes "service" and "entry". Nothing here ever
// unlocks a keyring or shows a prompt: a keyring that is locked, missing or
// not answering is a failure, which makes an opening Keychain memory-only.
#ifndef _WIN32

#include <libsecret/secret.h>

#include <mutex>

#include "base/format.h"
#include "keychain/backend.h"

namespace velkora::keychain {

namespace {

// The static is built on the first call and lives until the process ends, so the returned pointer
// never dangles. `v{}` zero-fills the unused attribute slots, and libsecret takes the first null
// name as the end of the list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.velkora.desktop.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Ref takes over the one reference that a libsecret call hands to its caller. Wrapping a borrowed
// pointer in it would drop a reference somebody else still counts on.
template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Frees the nodes and drops the reference held on each item, so an item taken from the list is
// usable only while the list lives.
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Takes ownership of err: the message is formatted first and err freed after, so callers must not
// touch it again. A null err becomes "no answer".
Error gerror(std::string_view what, GError* err) {
  Error e(Sprintf("keychain: %s: %s", what, err != nullptr ? err->message : "no answer"));
  if (err != nullptr) g_error_free(err);
  return e;
}

// The default keyring, unlocked; a failure otherwise.
Result<Ref<SecretCollection>> defaultCollection() {
  GError* err = nullptr;
  Ref<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
  if (!service) return Fail(gerror("the Secret Service does not answer", err));
  Ref<SecretCollection> coll(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  // A null collection without an error means the service answered but has nothing under the
  // default alias, hence the two messages.
  if (!coll) {
    if (err != nullptr) return Fail(gerror("the Secret Service has no default keyring", err));
    return Fail("keychain: the Secret Service has no default keyring");
  }
  // Each operation comes through here again, so a keyring locked since the last call is noticed.
  if (secret_collection_get_locked(coll.get())) {
    return Fail("keychain: the default keyring is locked");
  }
  return coll;
}

// The table owns copies of its keys and values and frees them with g_free. g_strndup is needed
// because a string_view need not end in a NUL. The two keys must stay the names declared in
// schema().
std::unique_ptr<GHashTable, HashUnref> attributes(std::string_view service,
                                                  std::string_view entry) {
  GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(h, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(h, g_strdup("entry"), g_strndup(entry.data(), entry.size()));
  return std::unique_ptr<GHashTable, HashUnref>(h);
}

// Success may hold a null list, which is how libsecret reports no match; callers therefore test
// the Result first and the pointer inside it second. SECRET_SEARCH_ALL returns every match, where
// the default stops at one.
Result<std::unique_ptr<GList, ListFree>> search(SecretCollection* coll, std::string_view service,
                                                std::string_view entry, bool secrets) {
  auto attrs = attributes(service, entry);
  GError* err = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  GList* items = secret_collection_search_sync(coll, schema(), attrs.get(), flags, nullptr, &err);
  if (err != nullptr) return Fail(gerror("searching the keyring", err));
  return std::unique_ptr<GList, ListFree>(items);
}

class SecretServiceBackend final : public Backend {
 public:
  Result<std::string> Read(std::string_view service, std::string_view entry) override {
    std::scoped_lock lock(mu_);
    auto coll = defaultCollection();
    if (!coll) return Fail(coll.error());
    auto items = search(coll->get(), service, entry, true);
    if (!items) return Fail(items.error());
    if (!*items) return Fail(ErrNotFound);
    auto* item = static_cast<SecretItem*>((*items)->data);
    // The search can return an item whose secret was not loaded, which shows as null here. One
    // explicit load is then tried, and that call can say why it failed.
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      GError* err = nullptr;
      if (!secret_item_load_secret_sync(item, nullptr, &err)) {
        return Fail(gerror("reading the secret", err));
      }
      value.reset(secret_item_get_secret(item));
      if (!value) return Fail("keychain: the keyring gave no secret");
    }
    // The bytes belong to value, so they are copied before it is released; the explicit length
    // keeps any NUL inside them.
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::string(data, len);
  }

  Result<void> Write(std::string_view service, std::string_view entry,
                     std::string_view value) override {
    std::scoped_lock lock(mu_);
    auto coll = defaultCollection();
    if (!coll) return Fail(coll.error());
    auto attrs = attributes(service, entry);
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = Target(service, entry);
    GError* err = nullptr;
    // REPLACE overwrites the item with the same attributes. Without it a second Write would add
    // another item, and Read, which takes the first match, could return the old value. The label
    // plays no part in the lookup.
    Ref<SecretItem> item(secret_item_create_sync(coll->get(), schema(), attrs.get(), label.c_str(),
                                                 secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                 &err));
    if (!item) return Fail(gerror("writing the secret", err));
    return Ok();
  }

  Result<void> Remove(std::string_view service, std::string_view entry) override {
    std::scoped_lock lock(mu_);
    auto coll = defaultCollection();
    if (!coll) return Fail(coll.error());
    auto items = search(coll->get(), service, entry, false);
    if (!items) return Fail(items.error());
    if (!*items) return Fail(ErrNotFound);
    // Deletes every match, so no duplicate is left for a later Read to find. The first failure
    // ends the loop, and items deleted before it stay deleted.
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      GError* err = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err)) {
        return Fail(gerror("deleting the secret", err));
      }
    }
    return Ok();
  }

 private:
  // libsecret does not promise that its blocking calls may overlap.
  std::mutex mu_;
};

}  // namespace

// Does not contact the service: a missing bus or keyring first shows as a failed Read, Write or
// Remove.
std::shared_ptr<Backend> PlatformBackend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace velkora::keychain

#endif  // !_WIN32
