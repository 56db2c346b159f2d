"""Test settings of the legacy VNet utilities: `kt.arm.lib.legacyops` reads
the map `variables` from here (as `tests.main`) each time one of its
operations that needs them runs.

Test values only: a documentation address for the local gateway, a made-up
subscription and account. `azure_cert_path` stays empty until a test points
it at a certificate (the `classic` fixture of fakes.classic sets it to the
client certificate that the fake endpoint accepts, and the subscription to
the fake's).
"""

variables = {
    "skyvane_ip": "10.2.0.5",
    "azure_subscription_id": "5f1c7e2a-0000-4000-8000-00000000c1a5",
    "azure_cert_path": "",
    "azure_account_name": "kt-test-account",
}
