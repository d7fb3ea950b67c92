#include "Service/BusClient.h"
#include "TestMain.h"

#include <thread>
#include <vector>

class TestBusClient : public QObject {
    Q_OBJECT

private slots:
    // No bus topic is joined yet: every message waits in the outbox.
    void messagesWaitInTheOutboxInOrder()
    {
        BusClient client;
        client.publish(QJsonObject{{"id", "1"}});
        client.publish(QJsonObject{{"id", "2"}});
        const auto outbox = client.outbox();
        QCOMPARE(outbox.size(), 2);
        QCOMPARE(outbox[0].value("id"), QJsonValue("1"));
        QCOMPARE(outbox[1].value("id"), QJsonValue("2"));
    }

    void publishingFromManyThreadsLosesNothing()
    {
        BusClient client;
        constexpr int threads = 4;
        constexpr int perThread = 250;
        std::vector<std::thread> workers;
        for (int thread = 0; thread < threads; ++thread) {
            workers.emplace_back([&client, thread] {
                for (int index = 0; index < perThread; ++index)
                    client.publish(QJsonObject{{"thread", thread}, {"index", index}});
            });
        }
        for (auto& worker : workers)
            worker.join();

        const auto outbox = client.outbox();
        QCOMPARE(outbox.size(), threads * perThread);
        // Each publisher's messages keep their order.
        std::vector<int> next(threads, 0);
        for (const QJsonObject& message : outbox) {
            const int thread = message.value("thread").toInt();
            QCOMPARE(message.value("index").toInt(), next[thread]++);
        }
    }
};

ZX_TEST_MAIN(TestBusClient)
#include "TestBusClient.moc"
