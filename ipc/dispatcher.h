// ipc::Dispatcher: the server side of the broker protocol, used by the broker.
// It keeps methods by name (one fresh method object per request), event
// handlers by name (any number per name, one fresh object per event), event
// handlers by name prefix (for a family of events, such as the events of one
// kind of peer) and sentinels (checks that run before every request and
// every event).
//
// Registration happens once at start-up; afterwards the dispatcher is used by
// the broker's single thread. No locking.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/exception.h"
#include "ipc/response.h"

namespace ipc {

class Method {
public:
    // Performs the request, adding result values to answer. Reports failure
    // by throwing: ipc::Exception's text becomes the answer's error.
    virtual void execute(const Response& request, Response& answer) = 0;
    virtual ~Method();
};

class EventHandler {
public:
    virtual void handle(const Response& event) = 0;
    virtual ~EventHandler();
};

class Sentinel {
public:
    // Refuses message by throwing (for a request, ipc::Exception's text
    // becomes the answer's error). Sees every request with a registered
    // method and every event, also events without handlers. For an event,
    // answer is a scratch message that nothing reads afterwards.
    virtual void check(const Response& message, Response& answer) = 0;
    virtual ~Sentinel();
};

class AbstractMethodsFactory {
public:
    virtual std::shared_ptr<Method> create() = 0;
    virtual ~AbstractMethodsFactory();
};

template <class T>
class MethodsFactory : public AbstractMethodsFactory {
public:
    std::shared_ptr<Method> create() override { return std::make_shared<T>(); }
};

class AbstractEventsFactory {
public:
    virtual std::shared_ptr<EventHandler> create() = 0;
    virtual ~AbstractEventsFactory();
};

template <class T>
class EventsFactory : public AbstractEventsFactory {
public:
    std::shared_ptr<EventHandler> create() override { return std::make_shared<T>(); }
};

class Dispatcher {
public:
    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher();

    // Registers method class T under name. A name already registered throws
    // ipc::Exception "Trying to register method twice: <name>" and changes
    // nothing.
    template <class T>
    void add_method(const std::string& name) {
        if (methods.count(name) != 0) throw Exception("Trying to register method twice: " + name);
        methods.emplace(name, std::make_unique<MethodsFactory<T>>());
    }

    // Registers a factory of one's own (a method built with arguments, for
    // example) under name; the dispatcher owns it from then on. The same
    // refusal as above for a name already registered (the factory is then
    // destroyed); a null factory throws ipc::Exception "Null factory for
    // method: <name>".
    void add_method(const std::string& name, std::unique_ptr<AbstractMethodsFactory> factory);

    // Appends handler class T to the handlers of event name; several
    // handlers per name run in registration order.
    template <class T>
    void add_event(const std::string& name) {
        events[name].push_back(std::make_unique<EventsFactory<T>>());
    }

    // Appends a factory of one's own to the handlers of event name, without a
    // duplicate check; a null factory throws ipc::Exception "Null factory for
    // event: <name>".
    void add_event(const std::string& name, std::unique_ptr<AbstractEventsFactory> factory);

    // Appends handler class T to the handlers of every event whose name
    // begins with prefix. For an event, the handlers of the prefixes it
    // begins with run first (in registration order), then those of its name.
    template <class T>
    void add_event_family(const std::string& prefix) {
        families.emplace_back(prefix, std::make_unique<EventsFactory<T>>());
    }

    // Takes ownership of sentinel and appends it to the sentinels.
    void add_sentinel(Sentinel* sentinel);
    void add_sentinel(std::shared_ptr<Sentinel> sentinel);

    // Runs request and replaces out with the framed answer: kind answer, the
    // request's name; on ipc::Exception no values and the exception's text
    // as error; on any other exception the values added so far and the
    // error "Unknown error on method: <name>"; an unregistered name gives
    // "Unknown method: <name>" (no sentinel runs). A message that is not a
    // request gets an empty answer. Method failures never escape.
    void execute_request(const Response& request, std::string& out);

    // Runs event through the sentinels and then every handler of its
    // families and of its name. Never throws: a refusing sentinel drops the
    // event, a failing handler does not keep the next one from running.
    void execute_event(const Response& event);

protected:
    static void run_handler(AbstractEventsFactory& factory, const Response& event);

    std::map<std::string, std::unique_ptr<AbstractMethodsFactory>> methods;
    std::map<std::string, std::list<std::unique_ptr<AbstractEventsFactory>>> events;
    std::list<std::pair<std::string, std::unique_ptr<AbstractEventsFactory>>> families;
    std::list<std::shared_ptr<Sentinel>> sentinels;
};

}  // namespace ipc
