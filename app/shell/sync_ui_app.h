#pragma once
// What code below the application object may ask of it. The object itself lives in the application's top
// library (app/main), which fills this interface; the shell, the windows and setup reach it only through here,
// so none of them links upwards.

class ISyncUIApp {
public:
    virtual ~ISyncUIApp() = default;
};
