/*
 * Routes broker messages to registered code. A request passes the sentinels, then a fresh method
 * object fills the answer, and a failure on the way becomes the answer's error text. An event
 * passes the same sentinels, then goes to the handlers of matching prefixes and to those of its
 * exact name, with no reply. Registration fills the shared containers that both paths only read.
 */
#include "ipc/dispatcher.h"

namespace ipc {

Method::~Method() = default;
EventHandler::~EventHandler() = default;
Sentinel::~Sentinel() = default;
AbstractMethodsFactory::~AbstractMethodsFactory() = default;
AbstractEventsFactory::~AbstractEventsFactory() = default;

Dispatcher::Dispatcher() = default;
Dispatcher::~Dispatcher() = default;

void Dispatcher::add_method(const std::string& name,
                            std::unique_ptr<AbstractMethodsFactory> factory) {
    if (!factory) throw Exception("Null factory for method: " + name);
    if (methods.count(name) != 0) throw Exception("Trying to register method twice: " + name);
    methods.emplace(name, std::move(factory));
}

void Dispatcher::add_event(const std::string& name,
                           std::unique_ptr<AbstractEventsFactory> factory) {
    if (!factory) throw Exception("Null factory for event: " + name);
    events[name].push_back(std::move(factory));
}

void Dispatcher::add_sentinel(Sentinel* sentinel) {
    // Should an allocation fail, the shared pointer deletes the sentinel.
    sentinels.push_back(std::shared_ptr<Sentinel>(sentinel));
}

void Dispatcher::add_sentinel(std::shared_ptr<Sentinel> sentinel) {
    sentinels.push_back(std::move(sentinel));
}

void Dispatcher::execute_request(const Response& request, std::string& out) {
    Response answer(Response::RT_ANSWER, request.name, std::string());
    try {
        if (request.is_request()) {
            auto it = methods.find(request.name);
            if (it == methods.end()) throw Exception("Unknown method: " + request.name);
            // Sentinels come after the lookup and before create(), so a refused request builds no
            // method object.
            for (const auto& sentinel : sentinels) sentinel->check(request, answer);
            std::shared_ptr<Method> method = it->second->create();
            method->execute(request, answer);
        }
    } catch (const Exception& e) {
        answer.values.clear();
        answer.error = e.what();
    } catch (...) {
        answer.error = "Unknown error on method: " + request.name;
    }
    // Sentinels and the method can write to answer, so its name is set again here.
    answer.name = request.name;
    response_to_protocol(answer, out);
}

void Dispatcher::run_handler(AbstractEventsFactory& factory, const Response& event) {
    // create() is inside the try too, so a handler whose constructor throws is skipped like one
    // that fails in handle().
    try {
        std::shared_ptr<EventHandler> handler = factory.create();
        handler->handle(event);
    } catch (...) {
        // One failing handler must not keep the others from running.
    }
}

void Dispatcher::execute_event(const Response& event) {
    try {
        Response scratch(Response::RT_EVENT, std::string(), std::string());
        for (const auto& sentinel : sentinels) sentinel->check(event, scratch);
        for (const auto& [prefix, factory] : families) {
            // A name shorter than the prefix does not match: "ab" fails for prefix "abc", while
            // "abcd" passes.
            if (event.name.compare(0, prefix.size(), prefix) == 0) run_handler(*factory, event);
        }
        // find() rather than [], which would add an empty list for each unknown event name.
        auto it = events.find(event.name);
        if (it == events.end()) return;
        for (const auto& factory : it->second) run_handler(*factory, event);
    } catch (...) {
        // Events are never answered; a refusing sentinel drops the event.
    }
}

}  // namespace ipc
