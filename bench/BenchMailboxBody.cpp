// The body of one full bulk post to the relay mailbox: 100 "event_upsert"
// envelopes, each carrying an event of about 1 KB, built key by key (the
// sender read from the defaults for each) and written as compact JSON, as
// the push does before every post.

#include "BenchSupport.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/ServerDate.h"

#include <QCoreApplication>
#include <QJsonArray>

namespace {

constexpr int kEnvelopesPerPost = 100;

QList<MailboxEnvelope> envelopes()
{
    const QStringList words = everydayWords();
    QList<MailboxEnvelope> list;
    for (int i = 0; i < kEnvelopesPerPost; ++i) {
        QString text;
        // Starts at word i and wraps around the list, so neighbouring envelopes carry different
        // text. Whole words are added until the length reaches 900 or more, trailing space
        // included. The word list must not be empty, or the modulo divides by zero.
        for (int w = i; text.size() < 900; ++w)
            text += words[w % words.size()] + u' ';
        // The same id goes into the payload and the envelope that carries it.
        const QString id = UUIDString::newString();
        const QJsonObject payload{{"id", id},
                                  {"channel", "clipboard"},
                                  {"type", "text"},
                                  {"content_type", "text/plain"},
                                  {"content", text},
                                  {"metadata", QJsonObject{{"app", "Terminal"}, {"chars", text.size()}}},
                                  {"source_device", "mac-BENCH001"},
                                  {"source_plugin", "clipboard"},
                                  {"created_at", "2026-03-01T09:30:00Z"},
                                  {"updated_at", "2026-03-01T09:30:00Z"},
                                  {"origin_seq", i + 1}};
        list.append({id, QStringLiteral("event_upsert"), QStringLiteral("clipboard"), payload, QStringLiteral("*")});
    }
    return list;
}

void BM_BulkEnvelopeBody(benchmark::State& state)
{
    UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-BENCH001"));
    // Built before the loop, so the timing covers only turning envelopes into bodies and writing
    // the JSON.
    const QList<MailboxEnvelope> posted = envelopes();
    qint64 bytes = 0;
    for (auto _ : state) {
        // Formatted once per post and shared by all 100 envelopes.
        const QString createdAt = ServerDate::format(Clock::now());
        QJsonArray bodies;
        for (const MailboxEnvelope& envelope : posted)
            bodies.append(APIClient::bulkEnvelopeBody(envelope, createdAt));
        const QByteArray body = QJsonDocument(QJsonObject{{"envelopes", bodies}}).toJson(QJsonDocument::Compact);
        bytes = body.size();
        // Keeps the compiler from dropping the serialization as unused work.
        benchmark::DoNotOptimize(body.constData());
    }
    state.counters["body_bytes"] = double(bytes);
    // Multiplies the last body's size by the iteration count, which is exact only while every body
    // has the same length; the envelopes are fixed and createdAt is the value taken anew each
    // time.
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_BulkEnvelopeBody)->Unit(benchmark::kMicrosecond);

} // namespace

ZX_BENCH_MAIN(QCoreApplication)
