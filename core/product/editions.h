// The product GUIDs of the suite's two editions: the identity under which
// the management agent lists an edition and the management client and the
// event senders report for it. Header-only, so that the agent, which links
// no core library, names them from here too.
#pragma once

namespace vt {

// The mail edition.
inline constexpr const wchar_t *kMailEditionGuid = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";
// The Samba file-server edition.
inline constexpr const wchar_t *kSambaEditionGuid = L"52207b42-415b-49a8-a8fc-b5b7f8407c68";

} // namespace vt
