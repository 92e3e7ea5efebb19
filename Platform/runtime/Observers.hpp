#pragma once

// Calling a set of observers kept by id, where an observer may add or remove observers (itself
// among them) while it runs.

#include <map>
#include <vector>

namespace orvane::platform {

// Calls each observer registered when the call begins, looking each up at its turn, so that one
// removed meanwhile is not called; observers added meanwhile wait for the next call.
template <class Id, class Observer>
void callEachStillRegistered(std::map<Id, Observer>& observers) {
    std::vector<Id> ids;
    ids.reserve(observers.size());
    for (const auto& entry : observers) {
        ids.push_back(entry.first);
    }
    for (const Id& id : ids) {
        if (auto found = observers.find(id); found != observers.end()) {
            auto observer = found->second; // a copy: the observer may remove itself
            observer();
        }
    }
}

} // namespace orvane::platform
