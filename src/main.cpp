#include "app/AppDelegate.h"
#include "platform/Application.h"

int main()
{
    auto& application = pellora::Application::shared();
    // The application object does not own its delegate; this keeps it alive for the whole process.
    static auto* delegate = new pellora::AppDelegate;
    application.setDelegate(delegate);
    return application.run();
}
