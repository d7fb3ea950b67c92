#pragma once

// Follow-the-end of the log text: a view whose bottom is within
// `pinDistance` of the end of the content stays at the end when lines
// arrive; one scrolled further up stays where it is.
class LogScrollFollow {
public:
    static constexpr int pinDistance = 50;

    // `contentHeight`: the whole text's height; `visibleTop`, `visibleHeight`:
    // the visible region, all in the same units.
    static bool isPinned(int contentHeight, int visibleTop, int visibleHeight)
    {
        return contentHeight - (visibleTop + visibleHeight) < pinDistance;
    }
};
