/*
 * Keeps the table of outstanding asynchronous checks and turns "CheckFile" replies into outcomes.
 * A completion first calls take(), which frees the id, and then deliver() with the removed
 * request, so a handler may start a new check under the same id. Each join() adds one to the
 * number of times deliver() calls the handler.
 */
#include "clients/qiv_engine.h"

#include "services/engine_error.h"
#include "services/engine_server.h"

EngineRequest* EngineRequests::find(int32_t file_id) {
    const auto found = table_.find(file_id);
    return found != table_.end() ? &found->second : nullptr;
}

void EngineRequests::erase_kind(int kind) {
    // erase() answers the next entry; stepping on from an erased one would be undefined.
    for (auto entry = table_.begin(); entry != table_.end();)
        entry = entry->second.kind == kind ? table_.erase(entry) : std::next(entry);
}

bool EngineRequests::take(int32_t file_id, EngineRequest* request) {
    const auto found = table_.find(file_id);
    if (found == table_.end()) return false;
    *request = std::move(found->second);
    table_.erase(found);
    return true;
}

bool EngineRequests::join(const std::string& path, int file_id) {
    const auto found = table_.find(file_id);
    if (found == table_.end()) return false;
    if (found->second.path != path)
        throw QivEngineError(
            7, "fileid=" + std::to_string(file_id) + " is still outstanding for another file");
    ++found->second.waiting;
    return true;
}

void EngineRequests::deliver(const EngineRequest& request, int file_id, const CheckOutcome& outcome,
                             bool failed) const {
    if (!deliver_) return;
    // A check joined twice has a waiting count of 3, so the handler gets the same outcome three
    // times.
    for (int i = 0; i < request.waiting; ++i) deliver_(request.path, file_id, outcome, failed);
}

void split_name_list(const char* text, std::vector<std::string>* list) {
    list->clear();
    if (text == nullptr) return;
    const std::string all = text;
    size_t start = 0;
    for (size_t blank = all.find(' '); blank != std::string::npos;
         start = blank + 1, blank = all.find(' ', start))
        list->push_back(all.substr(start, blank - start));
    // The rest after the last blank: "ab cd" gives "ab" and "cd", while two blanks in a row or one
    // at the end give an empty name.
    list->push_back(all.substr(start));
    // Applies to a lone piece only: "x" gives no names, but "x y" keeps both.
    if (list->size() == 1 && list->front().size() < 2) list->clear();
}

CheckOutcome outcome_from_reply(const CheckFileReply& reply) {
    CheckOutcome outcome;
    outcome.event_flag = reply.event_flag;
    outcome.result_code = reply.result_code;
    split_name_list(reply.warning, &outcome.warning);
    split_name_list(reply.detected, &outcome.detected);
    split_name_list(reply.suspicious, &outcome.suspicious);
    split_name_list(reply.cured, &outcome.cured);
    return outcome;
}
