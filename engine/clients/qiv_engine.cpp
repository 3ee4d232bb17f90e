#include "clients/qiv_engine.h"

#include "services/engine_error.h"
#include "services/engine_server.h"

std::map<int32_t, EngineRequest>& engine_requests() {
    static std::map<int32_t, EngineRequest> table;
    return table;
}

bool take_request(int32_t file_id, EngineRequest* request) {
    auto& table = engine_requests();
    const auto found = table.find(file_id);
    if (found == table.end()) return false;
    *request = std::move(found->second);
    table.erase(found);
    return true;
}

bool join_outstanding(const std::string& path, int file_id) {
    auto& table = engine_requests();
    const auto found = table.find(file_id);
    if (found == table.end()) return false;
    if (found->second.path != path)
        throw QivEngineError(
            7, "fileid=" + std::to_string(file_id) + " is still outstanding for another file");
    ++found->second.waiting;
    return true;
}

void split_name_list(const char* text, std::vector<std::string>* list) {
    list->clear();
    if (text == nullptr) return;
    const std::string all = text;
    size_t start = 0;
    for (size_t blank = all.find(' '); blank != std::string::npos;
         start = blank + 1, blank = all.find(' ', start))
        list->push_back(all.substr(start, blank - start));
    list->push_back(all.substr(start));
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
