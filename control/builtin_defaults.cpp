#include "control/builtin_defaults.hpp"

namespace tervik::control {

const std::string_view kBuiltinCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBvTCCAWOgAwIBAgIUUrnHpcBv5LKjgWsWpjLMrXwzKzgwCgYIKoZIzj0EAwIw\n"
    "LDEQMA4GA1UECgwHSGFsdm9yYTEYMBYGA1UEAwwPSGFsdm9yYSBSb290IENBMB4X\n"
    "DTI2MTIxNjA2MzM1MVoXDTQ2MTIxNjA2MzM1MVowLDEQMA4GA1UECgwHSGFsdm9y\n"
    "YTEYMBYGA1UEAwwPSGFsdm9yYSBSb290IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEn+IiB5xQANMSGIdxb0CUS3MiV1OPGSrB+817OBWb7OJo89TdqML3hSKV\n"
    "sjaRZobxm7FE2ygwgGbindGjHruEUqNjMGEwHwYDVR0jBBgwFoAUBQeoRG9Xei9I\n"
    "xA27J1P67ZCi7wcwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYD\n"
    "VR0OBBYEFAUHqERvV3ovSMQNuydT+u2Qou8HMAoGCCqGSM49BAMCA0gAMEUCIQCV\n"
    "JqpkbD3ZoHxKDUBnasgBdSofBS1jAJaV0sGBr2+N+wIgX+vG5dmCWOwtsPZX9oyU\n"
    "n0VmF4B/jKmxVMc47pFju/k=\n"
    "-----END CERTIFICATE-----\n";

}  // namespace tervik::control
