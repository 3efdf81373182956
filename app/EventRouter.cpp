#include "app/EventRouter.h"

#include <limits>

#include <wx/app.h>
#include <wx/log.h>

namespace {

// The newest entry of ordered that is older than before; end() when there is none.
template <class Map>
typename Map::const_iterator newestBefore(const Map& ordered, uint64_t before)
{
    auto found = ordered.lower_bound(before);
    if (found == ordered.begin())
        return ordered.end();
    return --found;
}

} // namespace

EventRouter& EventRouter::instance()
{
    // Never destroyed: receivers may still unbind while the process ends.
    static auto* router = new EventRouter;
    return *router;
}

uint64_t EventRouter::add(int id, Handler handler)
{
    return insert(id, std::move(handler), nullptr, std::nullopt);
}

uint64_t EventRouter::addAddressed(int id, Handler handler, AddressReader reader, const EventAddress& address)
{
    return insert(id, std::move(handler), reader, address);
}

uint64_t EventRouter::insert(int id, Handler handler, AddressReader reader, const std::optional<EventAddress>& address)
{
    bindToApplication();
    IdTable& table = tables[id];
    const uint64_t order = nextOrder++;
    auto shared = std::make_shared<const Handler>(std::move(handler));
    table.all.emplace(order, shared);
    bool addressed = address.has_value() && reader != nullptr;
    if (addressed && table.reader && table.reader != reader) {
        // Two readers for one id would each leave out what the other finds: this binding
        // then sees every event of the id and decides itself, as an unaddressed one does.
        wxFAIL_MSG(wxString::Format("event %d bound with a second address reader", id));
        addressed = false;
    }
    if (addressed) {
        table.reader = reader;
        table.byAddress[*address].emplace(order, shared);
        table.addressOf.emplace(order, *address);
    } else {
        table.unaddressed.emplace(order, shared);
    }
    return order;
}

void EventRouter::remove(int id, uint64_t token)
{
    auto found = tables.find(id);
    if (found == tables.end())
        return;
    IdTable& table = found->second;
    table.all.erase(token);
    table.unaddressed.erase(token);
    auto listed = table.addressOf.find(token);
    if (listed != table.addressOf.end()) {
        auto bucket = table.byAddress.find(listed->second);
        if (bucket != table.byAddress.end()) {
            bucket->second.erase(token);
            if (bucket->second.empty())
                table.byAddress.erase(bucket);
        }
        table.addressOf.erase(listed);
    }
}

size_t EventRouter::bindingCount(int id) const
{
    auto found = tables.find(id);
    return found == tables.end() ? 0 : found->second.all.size();
}

std::map<int, size_t> EventRouter::bindingCounts() const
{
    // A table stays when its last binding goes; only ids bound now count.
    std::map<int, size_t> counts;
    for (const auto& [id, table] : tables)
        if (!table.all.empty())
            counts[id] = table.all.size();
    return counts;
}

void EventRouter::bindToApplication()
{
    wxEvtHandler* app = wxTheApp;
    if (!app || app == boundTo)
        return;
    // One binding for every id: the library's own walk over the application's bindings stays
    // one entry long however many receivers there are.
    app->Bind(wxEVT_THREAD, &EventRouter::dispatch, this, wxID_ANY);
    boundTo = app;
}

std::shared_ptr<const EventRouter::Handler> EventRouter::next(int id, const std::optional<EventAddress>& address,
                                                              uint64_t& before) const
{
    // Looked up afresh for every step: the handler just called may have bound or unbound.
    auto found = tables.find(id);
    if (found == tables.end())
        return nullptr;
    const IdTable& table = found->second;
    const Ordered::value_type* best = nullptr;
    auto consider = [&](const Ordered& ordered) {
        auto candidate = newestBefore(ordered, before);
        if (candidate != ordered.end() && (!best || candidate->first > best->first))
            best = &*candidate;
    };
    if (!address) {
        consider(table.all);
    } else {
        consider(table.unaddressed);
        auto bucket = table.byAddress.find(*address);
        if (bucket != table.byAddress.end())
            consider(bucket->second);
    }
    if (!best)
        return nullptr;
    before = best->first;
    return best->second;
}

void EventRouter::dispatch(wxThreadEvent& event)
{
    const int id = event.GetId();
    auto found = tables.find(id);
    if (found == tables.end() || found->second.all.empty()) {
        event.Skip();
        return;
    }
    const AddressReader reader = found->second.reader;
    const std::optional<EventAddress> address = reader ? reader(event) : std::nullopt;
    uint64_t before = std::numeric_limits<uint64_t>::max();
    while (std::shared_ptr<const Handler> handler = next(id, address, before)) {
        event.Skip(false);
        (*handler)(event);
        if (!event.GetSkipped())
            return;
    }
    // Nobody here ended the dispatch: whatever else is bound on the application may see it.
    event.Skip();
}
