/*
 * Keeps binary secrets in the Secret Service by way of attribute searches. Every operation takes
 * its own reference to the service, builds a table of string attributes and searches with it; add
 * then creates an item, while update and remove work through the list found. Steps report an
 * OSStatus, and a non-zero one ends the operation at once, with the small owner structs releasing
 * what was acquired so far. Add, update and remove hold one mutex from start to end, whereas read
 * and list take no lock.
 */
#include "SecretServiceKeychain.h"

#include <QList>
#include <mutex>

// GLib's headers use `signals` as a name; this file emits no Qt signals.
#undef signals
#include <libsecret/secret.h>

namespace {

// One mutex for all instances in the process, built on first use, so changes made through two
// keychain objects also wait for each other. It is not recursive: code holding it must not call
// add, update or remove, which is why add looks its item up through Impl::read.
std::mutex& changeLock()
{
    static std::mutex lock;
    return lock;
}

// Error codes are numbered per domain, so the domain is compared along with the code. A null error
// gives notAvailable, so a call that failed without setting one still counts as a failure.
OSStatus statusOf(const GError* error)
{
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return KeychainStatus::interactionNotAllowed;
    return KeychainStatus::notAvailable;
}

// Owns one reference of a GObject, or of a GLib value with its own free
// function.
template <typename T, void (*Free)(gpointer)>
struct Owned {
    // Open to writing so that connect and defaultCollection can store a call's result here. Write
    // to it only while it is null: the earlier reference would not be released.
    T* pointer = nullptr;
    Owned() = default;
    // Takes over the caller's reference without adding one.
    explicit Owned(T* p) : pointer(p) {}
    ~Owned()
    {
        // g_object_unref does not accept null.
        if (pointer)
            Free(pointer);
    }
    // A copy would release the same reference twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
};

// The error a call may leave, freed at the end of the scope.
struct Error {
    // GLib wants the error location to be null before a call, so use a fresh Error for each call,
    // as the loops in update and remove do.
    GError* error = nullptr;
    ~Error() { g_clear_error(&error); }
    GError** out() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

void unrefValue(gpointer value)
{
    secret_value_unref(value);
}

using ServiceRef = Owned<SecretService, g_object_unref>;
using CollectionRef = Owned<SecretCollection, g_object_unref>;
using ValueRef = Owned<SecretValue, unrefValue>;

// The table owns its keys and values and frees them with g_free, so both go in as g_strdup copies;
// the UTF-8 temporary in set() is gone once the statement ends. Setting a name twice replaces the
// earlier value.
struct AttributeTable {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~AttributeTable() { g_hash_table_unref(table); }
    void set(const char* name, const QString& value)
    {
        g_hash_table_insert(table, g_strdup(name), g_strdup(value.toUtf8().constData()));
    }
};

// The items a search found, each holding one reference.
struct Found {
    // GLib's empty list is a null pointer, so a null here means that nothing matched.
    GList* items = nullptr;
    ~Found() { g_list_free_full(items, g_object_unref); }
    bool anyLocked() const
    {
        for (GList* it = items; it; it = it->next) {
            if (secret_item_get_locked(SECRET_ITEM(it->data)))
                return true;
        }
        return false;
    }
};

} // namespace

struct SecretServiceKeychain::Impl {
    Options options;
    QByteArray schemaName;
    // Zeroed because libsecret reads the attribute list up to the first null name, here the entry
    // after the five filled in.
    SecretSchema schema{};

    explicit Impl(Options o) : options(std::move(o)), schemaName(options.schemaName.toUtf8())
    {
        // The schema borrows this pointer, so schemaName must stay alive and unchanged as long as
        // the schema is in use.
        schema.name = schemaName.constData();
        schema.flags = SECRET_SCHEMA_NONE;
        const char* names[] = {serviceAttribute, accountAttribute, storeAttribute, accessGroupAttribute,
                               classAttribute};
        for (int i = 0; i < 5; ++i)
            schema.attributes[i] = {names[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    // Without an account the search covers a whole service, which is what list needs. The class is
    // left out so that an item is found whichever class it was stored under.
    void fillLookup(AttributeTable& attributes, const QString& service) const
    {
        attributes.set(serviceAttribute, service);
        attributes.set(storeAttribute, options.store);
        if (!options.accessGroup.isEmpty())
            attributes.set(accessGroupAttribute, options.accessGroup);
    }

    // Used for searching and for creating alike, so an added item carries what a later read looks
    // for.
    void fillItem(AttributeTable& attributes, const VaultItem& item) const
    {
        fillLookup(attributes, item.service);
        attributes.set(accountAttribute, item.account);
    }

    // The shared service connection, or the status why there is none.
    static OSStatus connect(ServiceRef& service)
    {
        Error error;
        service.pointer = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (!service)
            return statusOf(error.error);
        return KeychainStatus::success;
    }

    OSStatus search(SecretService* service, const AttributeTable& attributes, SecretSearchFlags flags,
                    Found& found) const
    {
        Error error;
        // Without SECRET_SEARCH_ALL libsecret returns a single match. The outcome is judged by the
        // error and not by the list, since a null list is also the answer to a search without
        // matches.
        found.items = secret_service_search_sync(service, &schema, attributes.table,
                                                 SecretSearchFlags(SECRET_SEARCH_ALL | flags), nullptr,
                                                 error.out());
        return error ? statusOf(error.error) : KeychainStatus::success;
    }

    // The collection new items go into, when the service has one: success
    // with no collection when it has none.
    static OSStatus defaultCollection(SecretService* service, CollectionRef& collection)
    {
        Error error;
        collection.pointer =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                             error.out());
        if (error)
            return statusOf(error.error);
        if (collection && secret_collection_get_locked(collection.get()))
            return KeychainStatus::interactionNotAllowed;
        return KeychainStatus::success;
    }

    // Every item matching `item`, all open, for an update or removal:
    // itemNotFound when there is none, interactionNotAllowed when one is
    // locked.
    OSStatus findToChange(ServiceRef& service, const VaultItem& item, Found& found) const
    {
        if (const OSStatus status = connect(service))
            return status;
        AttributeTable attributes;
        fillItem(attributes, item);
        if (const OSStatus status = search(service.get(), attributes, SECRET_SEARCH_NONE, found))
            return status;
        if (!found.items)
            return KeychainStatus::itemNotFound;
        // Checked before the first change, so one locked item among several stops the operation
        // while all of them are still untouched.
        if (found.anyLocked())
            return KeychainStatus::interactionNotAllowed;
        return KeychainStatus::success;
    }

    // Returns the bytes of the first open match. With matches locked, open, open, the first is
    // skipped, the second is returned and the third is not looked at; if all are locked the answer
    // is interactionNotAllowed. Takes the service from outside so that add can look up and create
    // over one connection.
    KeychainRead read(SecretService* service, const VaultItem& item) const
    {
        AttributeTable attributes;
        fillItem(attributes, item);
        Found found;
        if (const OSStatus status = search(service, attributes, SECRET_SEARCH_LOAD_SECRETS, found))
            return KeychainRead::unavailable(status);
        for (GList* it = found.items; it; it = it->next) {
            auto* secretItem = SECRET_ITEM(it->data);
            if (secret_item_get_locked(secretItem))
                continue;
            ValueRef value(secret_item_get_secret(secretItem));
            if (!value)
                return KeychainRead::unavailable(KeychainStatus::decode);
            gsize length = 0;
            // The bytes belong to `value`, so they are copied before it goes out of scope. The
            // explicit length keeps zero bytes inside the secret.
            const gchar* bytes = secret_value_get(value.get(), &length);
            return KeychainRead::found(QByteArray(bytes, qsizetype(length)));
        }
        if (found.items)
            return KeychainRead::unavailable(KeychainStatus::interactionNotAllowed);
        // Only an open collection can tell that the item is not there.
        CollectionRef collection;
        // Add creates an item after notFound, so a locked collection must not be reported that
        // way: a hidden item could get a twin.
        if (const OSStatus status = defaultCollection(service, collection))
            return KeychainRead::unavailable(status);
        return KeychainRead::notFound();
    }
};

SecretServiceKeychain::SecretServiceKeychain(Options options) : d(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
SecretServiceKeychain::~SecretServiceKeychain() = default;

KeychainRead SecretServiceKeychain::read(const VaultItem& item)
{
    ServiceRef service;
    if (const OSStatus status = Impl::connect(service))
        return KeychainRead::unavailable(status);
    return d->read(service.get(), item);
}

// An empty list can also mean that the service or the search failed. Locked items are listed too,
// and an account held by two matching items appears twice.
QStringList SecretServiceKeychain::list(const QString& serviceName)
{
    ServiceRef service;
    if (Impl::connect(service))
        return {};
    AttributeTable attributes;
    d->fillLookup(attributes, serviceName);
    Found found;
    if (d->search(service.get(), attributes, SECRET_SEARCH_NONE, found))
        return {};
    QStringList accounts;
    for (GList* it = found.items; it; it = it->next) {
        GHashTable* itemAttributes = secret_item_get_attributes(SECRET_ITEM(it->data));
        if (!itemAttributes)
            continue;
        // The string belongs to the table, so it is converted before the table's reference is
        // dropped.
        if (const auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, accountAttribute)))
            accounts << QString::fromUtf8(account);
        g_hash_table_unref(itemAttributes);
    }
    return accounts;
}

OSStatus SecretServiceKeychain::add(const QByteArray& bytes, const VaultItem& item)
{
    std::lock_guard lock(changeLock());
    ServiceRef service;
    if (const OSStatus status = Impl::connect(service))
        return status;
    const KeychainRead existing = d->read(service.get(), item);
    if (existing.isFound())
        return KeychainStatus::duplicateItem;
    if (existing.isUnavailable())
        return existing.status();

    CollectionRef collection;
    if (const OSStatus status = Impl::defaultCollection(service.get(), collection))
        return status;
    // Making a collection would prompt for its password.
    if (!collection)
        return KeychainStatus::notAvailable;
    AttributeTable attributes;
    d->fillItem(attributes, item);
    // Added after the lookup above, which therefore finds an item of either class as a duplicate.
    if (d->options.recordsClass)
        attributes.set(classAttribute,
                       item.cls == KeyClass::deviceBound ? QStringLiteral("deviceBound") : QStringLiteral("shared"));
    // A label for people to read, such as "mail/work" for service "mail" and account "work";
    // searches here go by attributes.
    const QByteArray label = (item.service + QLatin1Char('/') + item.account).toUtf8();
    ValueRef value(secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream"));
    Error error;
    auto* created = secret_item_create_sync(collection.get(), &d->schema, attributes.table, label.constData(),
                                            value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out());
    if (!created)
        return statusOf(error.error);
    // The stored item does not depend on this local object.
    g_object_unref(created);
    return KeychainStatus::success;
}

OSStatus SecretServiceKeychain::update(const QByteArray& bytes, const VaultItem& item)
{
    std::lock_guard lock(changeLock());
    ServiceRef service;
    Found found;
    if (const OSStatus status = d->findToChange(service, item, found))
        return status;
    ValueRef value(secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream"));
    // A failure ends the loop with earlier items already holding the new bytes; calling update
    // again rewrites them all.
    for (GList* it = found.items; it; it = it->next) {
        Error error;
        if (!secret_item_set_secret_sync(SECRET_ITEM(it->data), value.get(), nullptr, error.out()))
            return statusOf(error.error);
    }
    return KeychainStatus::success;
}

OSStatus SecretServiceKeychain::remove(const VaultItem& item)
{
    std::lock_guard lock(changeLock());
    ServiceRef service;
    Found found;
    if (const OSStatus status = d->findToChange(service, item, found))
        return status;
    // Items deleted before a failure stay deleted, and a repeated call finds those that are left.
    for (GList* it = found.items; it; it = it->next) {
        Error error;
        if (!secret_item_delete_sync(SECRET_ITEM(it->data), nullptr, error.out()))
            return statusOf(error.error);
    }
    return KeychainStatus::success;
}
