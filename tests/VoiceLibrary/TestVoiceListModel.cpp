#include "TestMain.h"
class TestVoiceListModel : public QObject {
    Q_OBJECT
};
ZX_TEST_MAIN(TestVoiceListModel)
#include "TestVoiceListModel.moc"
