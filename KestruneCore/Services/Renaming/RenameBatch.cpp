#include "KestruneCore/Services/Renaming/RenameBatch.h"

namespace KestruneCore {

RenameBatch::~RenameBatch() {
    cancelled_ = true;
    if (worker_.joinable())
        worker_.join();
}

void RenameBatch::start(std::vector<RenamePlan> plans, Observer observer) {
    if (worker_.joinable())
        return;
    worker_ = std::thread([this, plans = std::move(plans), observer = std::move(observer)] {
        for (const RenamePlan& plan : plans) {
            if (cancelled_)
                break;
            observer.starting(plan);
            try {
                auto outcome = executor_.execute(plan);
                observer.finished(plan, &outcome, nullptr);
            } catch (const std::exception& e) {
                observer.finished(plan, nullptr, &e);
            }
        }
        observer.ended();
    });
}

} // namespace KestruneCore
