#include "AppDelegate.h"

void AppDelegate::observeShowWindowNotification() {}
void AppDelegate::answerHandOver() {}
