#include "TestMain.h"
class TestRecordingFeedback : public QObject { Q_OBJECT };
ZX_TEST_MAIN(TestRecordingFeedback)
#include "TestRecordingFeedback.moc"
