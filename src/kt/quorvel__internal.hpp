// Pieces shared by the sources of the controller client kt.quorvel.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "ktpy.hpp"

namespace kt::qrv {

extern kt::Module self;

inline const char* const kLogger = "kt.quorvel";
inline const char* const kKeyword = "qrv-migration-function---";
inline const char* const kIndent = "    ";
// What a payload echo shows in place of the session id, and what any logged
// or raised text shows in place of a secret the request carried.
inline const char* const kMasked = "************";

const kt::Logger& log();

// An ordered request payload.
py::dict payload(std::initializer_list<std::pair<const char*, py::object>> fields);

// lead + "Request payload     : " + line end + the payload as JSON (indent 4),
// the session id masked.
std::string echo(const std::string& lead, py::handle payload);

// Hands the payload to cls._send_quorvel_api; the transport's lines stand
// four blanks deeper than `indent`.
py::object send(py::object cls, py::object url, const char* method, py::dict payload, py::object keyword,
                const std::string& indent);

// The reply's body, decoded from JSON.
py::object body(py::object reply);

// Python's `a == b`.
bool equals(py::handle a, bool b);

// True when `map` is a mapping holding `key`.
bool has(py::handle map, const char* key);

// ---------------------------------------------------------------- transport and session
py::object send_quorvel_api(py::object cls, py::object api_endpoint_url, py::object request_method,
                            py::object payload, py::object retry_count, py::object keyword_for_log,
                            py::object indent);
py::object login(py::object cls, py::object api_endpoint_url, py::object username, py::object password,
                 py::object keyword_for_log, py::object indent);
py::object getCid(py::object cls, py::object api_ep_url, py::object ctrl_user, py::object ctrl_pwd);

// ---------------------------------------------------------------- transit attachments
py::object attach_vpc_to_aws_tgw(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object vpc_access_account_name, py::object vpc_region_name, py::object vpc_id,
                                 py::object aws_tgw_name, py::object route_domain_name, py::object route_table_list,
                                 py::object customized_routes, py::object customized_route_advertisement,
                                 py::object keyword_for_log, py::object indent);
py::object detach_vpc_to_aws_tgw(py::object cls, py::object api_endpoint_url, py::object CID, py::object vpc_id,
                                 py::object aws_tgw_name, py::object keyword_for_log, py::object indent);
py::object detach_spoke_from_transit_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                                        py::object spoke_gw, py::object transit_gw, py::object keyword_for_log,
                                        py::object indent);
py::object attach_spoke_to_transit_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object spoke_gw, py::object transit_gw, py::object route_table_list,
                                      py::object no_max_performance, py::object keyword_for_log, py::object indent);
py::object attach_vpc_to_qrv_tgw(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object qrv_tgw_name, py::object gw_name, py::object route_table_list,
                                 py::object keyword_for_log, py::object indent);

// ---------------------------------------------------------------- spoke gateways
py::object create_spoke_gw(py::object cls, py::object api_endpoint_url, py::object CID,
                           py::object vpc_access_account_name, py::object vpc_region_name, py::object vpc_id,
                           py::object qrv_tgw_name, py::object gw_name, py::object gw_size,
                           py::object trevik_subnet_1, py::object trevik_subnet_2, py::object spoke_routes,
                           py::object trevik_mode, py::object route_table_list, py::object keyword_for_log,
                           py::object indent, py::object ec2_resource, py::object ha_and_routes);
// The HA gateway and the custom routes of a spoke gateway, each alone (a
// refusal is logged, as in create_spoke_gw); the reply is returned.
py::object enable_spoke_ha(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                           py::object public_subnet, py::object keyword_for_log, py::object indent);
py::object edit_gateway_custom_routes(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object gw_name, py::object spoke_routes, py::object keyword_for_log,
                                      py::object indent);
py::object get_public_spoke_gw_cidr(py::object cls, py::object vpcid, py::object ec2);

// ---------------------------------------------------------------- security domains
py::object create_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object keyword_for_log);
py::object delete_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object keyword_for_log);
py::object list_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                    py::object tgw_name, py::object domain, py::object keyword_for_log);
py::object switch_tgw_security_domain(py::object cls, py::object api_endpoint_url, py::object CID,
                                      py::object tgw_name, py::object domain, py::object gw_name,
                                      py::object vpc_name, py::object vpc_cidr, py::object keyword_for_log);

// ---------------------------------------------------------------- listings
py::object list_gateway_info(py::object cls, py::object api_endpoint_url, py::object CID,
                             py::object vpc_access_account_name, py::object qox_gw_only, py::object gw_name,
                             py::object keyword_for_log);
py::object list_accounts(py::object cls, py::object api_endpoint_url, py::object CID, py::object iam_based,
                         py::object keyword_for_log);
py::object list_tgw_name(py::object cls, py::object api_endpoint_url, py::object CID, py::object vpc_id,
                         py::object keyword_for_log);
py::object list_spoke_gateways(py::object cls, py::object api_endpoint_url, py::object CID,
                               py::object keyword_for_log);

// ---------------------------------------------------------------- advertised CIDRs
// `strict`: a refused listing gives None instead of an empty map, so that a
// caller that must know every gateway can tell the two apart.
py::object get_spoke_gw_adv_cidr(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object keyword_for_log, bool strict);
void edit_gw_adv_cidr(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                      py::object cidrs, py::object keyword_for_log);
void check_transit_received_cidr(py::object cls, py::object api_endpoint_url, py::object CID,
                                 py::object gateway_name, py::object aCidr, py::object keyword_for_log);

// ---------------------------------------------------------------- SNAT and spoke CIDR refresh
void enable_snat(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name, py::object mode,
                 py::object policy_list, py::object sync_snat_to_ha, py::object keyword_for_log);
void disable_snat(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                  py::object keyword_for_log);
void updateSpoke(py::object cls, py::object api_endpoint_url, py::object CID, py::object gw_name,
                 py::object keyword_for_log);

}  // namespace kt::qrv
