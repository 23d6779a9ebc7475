#include "app/AppDelegate.h"
#include "platform/Application.h"

#include <clocale>
#include <cstdio>
#include <string>

int main()
{
    // The toolkit's texts follow the user's locale; the application's own
    // lines are UTF-8 whatever it is.
    std::setlocale(LC_ALL, "");
    if (auto display = pellora::openDisplay(); !display) {
        const std::string& name = display.error().message;
        std::string line = name.empty() ? "佩洛拉无法启动：没有设置图形显示（DISPLAY），请在图形桌面中启动。\n"
                                        : "佩洛拉无法启动：连接不上图形显示 " + name + "，请在图形桌面中启动。\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    auto& application = pellora::Application::shared();
    // The application object does not own its delegate; this keeps it alive for the whole process.
    static auto* delegate = new pellora::AppDelegate;
    application.setDelegate(delegate);
    return application.run();
}
