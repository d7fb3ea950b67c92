#include "X11SelectionReader.h"

#include "Platform/Pasteboard.h"
#include "Platform/PlatformLog.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>

namespace {

// Replies are read in pieces of this many 32-bit units (16 MiB).
constexpr uint32_t propertyChunkWords = 4 * 1024 * 1024;
// How often a wait looks whether a newer request has come.
constexpr int wakeSliceMs = 20;
// Windows of abandoned transfers are kept this long (and at most this many),
// for owners that answer late.
constexpr qint64 retiredWindowLifetimeMs = 60'000;
constexpr size_t maxRetiredWindows = 32;
// A password manager's hint is one short word; a longer one is no hint.
constexpr qsizetype passwordManagerHintBytes = 1024;

struct EventDeleter {
    void operator()(void* event) const { std::free(event); }
};
using Event = std::unique_ptr<xcb_generic_event_t, EventDeleter>;

// TooLarge: the value passed the byte cap of its form; the transfer is
// abandoned, its property left on a window that is then retired.
enum class Outcome { Done, TimedOut, Superseded, Broken, TooLarge };

} // namespace

void X11SelectionReader::allowLargeImages()
{
    // Qt refuses images over its allocation limit (128 MiB by default, less
    // than one 8K screenshot). It is process-wide, so lifting it to what the
    // largest image we take in needs also lets such images be read back;
    // no more, so it still stops any decoder that allocates past that.
    static std::once_flag lifted;
    std::call_once(lifted, [] {
        // 16-bit PNGs decode to 8 bytes a pixel; one more megabyte, so that
        // the largest picture, exactly 1 GiB, is within it.
        const qint64 bytesNeeded = maxImagePixels * 8;
        const int megabytes = int(bytesNeeded / (1024 * 1024)) + 1;
        if (QImageReader::allocationLimit() != 0 && QImageReader::allocationLimit() < megabytes)
            QImageReader::setAllocationLimit(megabytes);
    });
}

QImage X11SelectionReader::decodeImage(const QByteArray& bytes, const QByteArray& format)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    if (format.isEmpty())
        reader.setDecideFormatFromContent(true);
    // The header's size, before a byte is decoded: a small file can claim a
    // picture that takes gigabytes and minutes to decode and encode again.
    const QSize size = reader.size();
    if (size.width() > maxImageSide || size.height() > maxImageSide) {
        PLATFORM_LOG(QStringLiteral("Clipboard image of %1x%2 pixels is larger than %3x%3; not captured")
                .arg(size.width())
                .arg(size.height())
                .arg(maxImageSide));
        return {};
    }
    if (qint64(size.width()) * size.height() > maxImagePixels) {
        PLATFORM_LOG(QStringLiteral("Clipboard image of %1x%2 pixels is more than %3 pixels; not captured")
                .arg(size.width())
                .arg(size.height())
                .arg(maxImagePixels));
        return {};
    }
    allowLargeImages();
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

struct X11SelectionReader::Impl {
    Handler handler;
    X11SelectionReader* reader = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    quint64 requested = 0;
    bool hasRequest = false;
    bool stopping = false;
    std::atomic<quint64> newest{0};
    std::atomic<bool> stopFlag{false};
    std::thread thread;

    // Used on the reader's thread only.
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_window_t window = 0;
    // Windows of abandoned transfers, oldest first, with when they were left.
    std::deque<std::pair<xcb_window_t, qint64>> retired;
    QElapsedTimer age;
    xcb_atom_t clipboard = 0, targets = 0, incr = 0, property = 0;
    xcb_atom_t utf8String = 0, textPlainUtf8 = 0, textPlain = 0, string = 0, text = 0;
    xcb_atom_t uriList = 0, textRtf = 0, applicationRtf = 0, imagePng = 0, passwordManagerHint = 0;

    // Set once the missing connection has been logged.
    bool reportedNoConnection = false;

    void run();
    bool connect();
    // Whether a working connection is there, making a new one if the last
    // was lost.
    bool connected();
    xcb_atom_t atom(const char* name);
    void makeWindow();
    QString atomName(xcb_atom_t value);
    std::optional<SelectionContents> fetch(quint64 generation);
    Outcome waitFor(quint64 generation, const std::function<bool(xcb_generic_event_t*)>& matches, Event& found);
    Outcome convert(quint64 generation, xcb_atom_t target, qsizetype limit, std::optional<QByteArray>& data,
                    xcb_atom_t& type);
    bool readProperty(xcb_atom_t& type, qsizetype room, QByteArray& into);
    void skip(xcb_window_t selectionOwner, Outcome outcome);
    void abandonTooLarge(xcb_window_t selectionOwner, xcb_atom_t form, qsizetype limit, bool skipsChange);
};

xcb_atom_t X11SelectionReader::Impl::atom(const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

QString X11SelectionReader::Impl::atomName(xcb_atom_t value)
{
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, value), nullptr);
    if (!reply)
        return {};
    const QString name = QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

void X11SelectionReader::Impl::makeWindow()
{
    // A fresh window after an abandoned transfer: a late answer of the old
    // owner then goes nowhere instead of into the next transfer. The old
    // window stays a while, because an owner that writes its answer to a
    // window that is gone gets an X error, and many programs end on one.
    if (window) {
        if (!age.isValid())
            age.start();
        retired.emplace_back(window, age.elapsed());
        while (!retired.empty() && (retired.size() > maxRetiredWindows ||
                                    age.elapsed() - retired.front().second > retiredWindowLifetimeMs)) {
            xcb_destroy_window(connection, retired.front().first);
            retired.pop_front();
        }
    }
    window = xcb_generate_id(connection);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
}

bool X11SelectionReader::Impl::connect()
{
    // Windows of a lost connection went with it.
    if (connection)
        xcb_disconnect(connection);
    connection = nullptr;
    window = 0;
    retired.clear();
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        connection = nullptr;
        return false;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    incr = atom("INCR");
    property = atom("SELECTION_CONTENTS");
    utf8String = atom("UTF8_STRING");
    textPlainUtf8 = atom("text/plain;charset=utf-8");
    textPlain = atom("text/plain");
    string = XCB_ATOM_STRING;
    text = atom("TEXT");
    uriList = atom("text/uri-list");
    textRtf = atom("text/rtf");
    applicationRtf = atom("application/rtf");
    imagePng = atom("image/png");
    passwordManagerHint = atom(Pasteboard::passwordManagerHintType);
    makeWindow();
    return true;
}

bool X11SelectionReader::Impl::connected()
{
    if (connection && !xcb_connection_has_error(connection))
        return true;
    // Lost (the server ended it, or went away and came back): every later
    // copy would read as empty on it, so each request tries a new one.
    const bool hadOne = connection != nullptr;
    if (connect()) {
        if (hadOne)
            PLATFORM_LOG(QStringLiteral("Reconnected to the X server for reading the clipboard"));
        return true;
    }
    if (!hadOne && !reportedNoConnection)
        PLATFORM_LOG(QStringLiteral("No X connection of its own for reading the clipboard; "
                                    "other programs' copies read as empty"));
    reportedNoConnection = true;
    return false;
}

void X11SelectionReader::Impl::run()
{
    connected();
    for (;;) {
        quint64 generation = 0;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || hasRequest; });
            if (stopping)
                break;
            generation = requested;
            hasRequest = false;
        }
        std::optional<SelectionContents> contents = connected() ? fetch(generation) : SelectionContents{};
        // The connection was lost during the read: the change is read again
        // on a new one rather than skipped.
        if (!contents && connection && xcb_connection_has_error(connection) && connected())
            contents = fetch(generation);
        // A newer request answers instead.
        if (newest.load() == generation)
            handler(generation, std::move(contents));
    }
    if (connection) {
        xcb_disconnect(connection);
        connection = nullptr;
    }
}

Outcome X11SelectionReader::Impl::waitFor(quint64 generation, const std::function<bool(xcb_generic_event_t*)>& matches,
                                          Event& found)
{
    QElapsedTimer silence;
    silence.start();
    const int fd = xcb_get_file_descriptor(connection);
    for (;;) {
        while (Event event{xcb_poll_for_event(connection)}) {
            if (matches(event.get())) {
                found = std::move(event);
                return Outcome::Done;
            }
        }
        if (xcb_connection_has_error(connection))
            return Outcome::Broken;
        if (stopFlag.load() || newest.load() != generation)
            return Outcome::Superseded;
        const qint64 left = reader->timeoutMs.load() - silence.elapsed();
        if (left <= 0)
            return Outcome::TimedOut;
        pollfd descriptor{fd, POLLIN, 0};
        ::poll(&descriptor, 1, int(std::min<qint64>(left, wakeSliceMs)));
    }
}

bool X11SelectionReader::Impl::readProperty(xcb_atom_t& type, qsizetype room, QByteArray& into)
{
    uint32_t offset = 0;
    qsizetype taken = 0;
    type = XCB_ATOM_NONE;
    for (;;) {
        // Never more than one word past the room left: a value that does not
        // fit is known by its size, not read whole.
        const auto words = uint32_t(std::min<qsizetype>(propertyChunkWords, (room - taken) / 4 + 1));
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, words),
            nullptr);
        if (!reply)
            break;
        type = reply->type;
        const int length = xcb_get_property_value_length(reply);
        const uint32_t after = reply->bytes_after;
        if (taken + length + qsizetype(after) > room) {
            std::free(reply);
            return false;
        }
        if (into.isEmpty())
            into.reserve(qsizetype(length) + after);
        into.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
        taken += length;
        std::free(reply);
        if (after == 0 || length == 0)
            break;
        offset += uint32_t(length) / 4;
    }
    xcb_delete_property(connection, window, property);
    xcb_flush(connection);
    return true;
}

Outcome X11SelectionReader::Impl::convert(quint64 generation, xcb_atom_t target, qsizetype limit,
                                          std::optional<QByteArray>& data, xcb_atom_t& type)
{
    data.reset();
    xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    Event event;
    const Outcome answered = waitFor(
        generation,
        [this, target](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                return false;
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(e);
            return notify->requestor == window && notify->selection == clipboard && notify->target == target;
        },
        event);
    if (answered != Outcome::Done)
        return answered;
    // The owner refused this form.
    if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property == XCB_ATOM_NONE)
        return Outcome::Done;

    QByteArray bytes;
    if (!readProperty(type, limit, bytes))
        return Outcome::TooLarge;
    if (type != incr) {
        data = std::move(bytes);
        return Outcome::Done;
    }
    // Large data comes in pieces: each time we delete the property, the
    // owner puts the next piece there, and an empty piece ends it. The
    // announced size is only a lower bound; the cap counts what arrives.
    quint32 announced = 0;
    if (bytes.size() >= qsizetype(sizeof announced))
        memcpy(&announced, bytes.constData(), sizeof announced);
    if (qsizetype(announced) > limit)
        return Outcome::TooLarge;
    QByteArray whole;
    whole.reserve(qsizetype(announced));
    for (;;) {
        const Outcome piece = waitFor(
            generation,
            [this](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return notify->window == window && notify->atom == property &&
                       notify->state == XCB_PROPERTY_NEW_VALUE;
            },
            event);
        if (piece != Outcome::Done)
            return piece;
        const qsizetype before = whole.size();
        if (!readProperty(type, limit - before, whole))
            return Outcome::TooLarge;
        if (whole.size() == before)
            break;
    }
    data = std::move(whole);
    return Outcome::Done;
}

void X11SelectionReader::Impl::skip(xcb_window_t selectionOwner, Outcome outcome)
{
    if (outcome == Outcome::TimedOut)
        PLATFORM_LOG(QStringLiteral("Clipboard owner window 0x%1 did not answer within %2 ms; this clipboard change is skipped")
                .arg(selectionOwner, 0, 16)
                .arg(reader->timeoutMs.load()));
    else if (outcome == Outcome::Broken)
        PLATFORM_LOG(QStringLiteral("Lost the X connection while reading the clipboard of window 0x%1")
                .arg(selectionOwner, 0, 16));
    makeWindow();
}

void X11SelectionReader::Impl::abandonTooLarge(xcb_window_t selectionOwner, xcb_atom_t form, qsizetype limit,
                                                bool skipsChange)
{
    // The owner is left waiting for a deletion that never comes, so it sends
    // nothing more; what it put there goes with the retired window.
    PLATFORM_LOG(QStringLiteral("Clipboard transfer of %1 from window 0x%2 passed %3 bytes and was abandoned%4")
            .arg(atomName(form))
            .arg(selectionOwner, 0, 16)
            .arg(limit)
            .arg(skipsChange ? QStringLiteral("; this clipboard change is skipped") : QString()));
    makeWindow();
}

std::optional<SelectionContents> X11SelectionReader::Impl::fetch(quint64 generation)
{
    SelectionContents contents;
    xcb_get_selection_owner_reply_t* ownerReply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    // No answer means the connection is gone (the request itself cannot
    // fail), not that nobody owns the clipboard: the change is read again
    // on a new connection instead of being taken for an empty clipboard.
    if (!ownerReply)
        return std::nullopt;
    contents.owner = ownerReply->owner;
    std::free(ownerReply);
    if (contents.owner == XCB_NONE)
        return contents;

    std::optional<QByteArray> offered;
    xcb_atom_t type = XCB_ATOM_NONE;
    Outcome outcome = convert(generation, targets, Pasteboard::maxTextBytes, offered, type);
    if (outcome == Outcome::TooLarge) {
        abandonTooLarge(contents.owner, targets, Pasteboard::maxTextBytes, true);
        return std::nullopt;
    }
    if (outcome != Outcome::Done) {
        skip(contents.owner, outcome);
        return std::nullopt;
    }
    std::vector<xcb_atom_t> forms;
    if (offered) {
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(offered->constData());
        forms.assign(atoms, atoms + offered->size() / qsizetype(sizeof(xcb_atom_t)));
    }
    const auto offers = [&forms](xcb_atom_t form) { return std::find(forms.begin(), forms.end(), form) != forms.end(); };
    // Fetches one form of at most `limit` bytes; false when the change is to
    // be skipped: the owner fell silent, or (`textForm`) sent a text larger
    // than the clipboard takes in. Another form that passes its cap is only
    // left out (`into` stays empty).
    const auto read = [&](xcb_atom_t form, std::optional<QByteArray>& into,
                          qsizetype limit = Pasteboard::maxTextBytes, bool textForm = false) {
        outcome = convert(generation, form, limit, into, type);
        if (outcome == Outcome::Done)
            return true;
        if (outcome == Outcome::TooLarge) {
            abandonTooLarge(contents.owner, form, limit, textForm);
            return !textForm;
        }
        skip(contents.owner, outcome);
        return false;
    };

    std::optional<QByteArray> bytes;
    // A copy its owner marks secret (a password manager's) is not ours to
    // keep: none of its forms is fetched, so the secret never reaches this
    // process.
    if (offers(passwordManagerHint)) {
        if (!read(passwordManagerHint, bytes, passwordManagerHintBytes))
            return std::nullopt;
        if (bytes && *bytes == Pasteboard::secretHint) {
            contents.markedSecret = true;
            return contents;
        }
    }
    // Plain text, in the forms that say their encoding first.
    for (xcb_atom_t form : {utf8String, textPlainUtf8, textPlain, text, string}) {
        if (!offers(form))
            continue;
        if (!read(form, bytes, Pasteboard::maxTextBytes, true))
            return std::nullopt;
        if (bytes) {
            contents.text = form == string ? QString::fromLatin1(*bytes) : QString::fromUtf8(*bytes);
            break;
        }
    }
    // An image: PNG first, then any other image type a reader of ours knows.
    std::vector<std::pair<xcb_atom_t, QByteArray>> imageForms;
    if (offers(imagePng))
        imageForms.emplace_back(imagePng, QByteArrayLiteral("png"));
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (xcb_atom_t form : forms) {
        if (form == imagePng || form == XCB_ATOM_NONE)
            continue;
        const QString name = atomName(form);
        if (name.startsWith(QLatin1String("image/")) && readable.contains(name.toLatin1()))
            imageForms.emplace_back(form, QByteArray());
    }
    for (const auto& [form, format] : imageForms) {
        if (!read(form, bytes, maxImageTransferBytes))
            return std::nullopt;
        if (bytes)
            contents.image = X11SelectionReader::decodeImage(*bytes, format);
        if (!contents.image.isNull())
            break;
    }
    if (offers(uriList)) {
        if (!read(uriList, bytes))
            return std::nullopt;
        if (bytes)
            contents.uriList = QString::fromUtf8(*bytes);
    }
    for (xcb_atom_t form : {textRtf, applicationRtf}) {
        if (!offers(form))
            continue;
        if (!read(form, bytes))
            return std::nullopt;
        if (bytes) {
            contents.rtf = std::move(*bytes);
            break;
        }
    }
    return contents;
}

X11SelectionReader::X11SelectionReader(Handler handler) : d(std::make_unique<Impl>())
{
    d->handler = std::move(handler);
    d->reader = this;
    d->thread = std::thread([impl = d.get()] { impl->run(); });
}

X11SelectionReader::~X11SelectionReader()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->stopFlag.store(true);
    d->wake.notify_all();
    d->thread.join();
}

void X11SelectionReader::request(quint64 generation)
{
    {
        std::lock_guard lock(d->mutex);
        d->requested = generation;
        d->hasRequest = true;
        d->newest.store(generation);
    }
    d->wake.notify_all();
}
