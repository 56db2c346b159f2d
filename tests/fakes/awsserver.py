"""A moto server on 127.0.0.1 for commands run as subprocesses (they reach it
through AWS_ENDPOINT_URL)."""
import contextlib

import requests
from moto.server import ThreadedMotoServer


@contextlib.contextmanager
def moto_server():
    """Starts a moto server on a free loopback port; yields its URL. moto keeps
    its accounts in the process, so what earlier tests made is reset first:
    each server starts empty, and seeded ids come out the same in any order."""
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        url = "http://%s:%d" % server.get_host_and_port()
        requests.post(url + "/moto-api/reset", timeout=30).raise_for_status()
        yield url
    finally:
        server.stop()


class QuotaDesk:
    """The Service Quotas operations kt sends, answered as the service does
    (moto lacks them): one quota, the Elastic IP addresses of a region, and
    the increase requests filed, kept in `filed`. Serves as a `desks` entry
    of a before-send hook: desk(operation, request) gives the response."""

    QUOTA = {"ServiceCode": "ec2", "ServiceName": "Amazon Elastic Compute Cloud (Amazon EC2)",
             "QuotaArn": "arn:aws:servicequotas:us-east-1:123456789012:ec2/L-0263D0A3",
             "QuotaCode": "L-0263D0A3", "QuotaName": "EC2-VPC Elastic IPs", "Value": 5.0, "Unit": "None",
             "Adjustable": True, "GlobalQuota": False}

    def __init__(self):
        self.filed = []

    def __call__(self, operation, request):
        import json

        from botocore.awsrequest import AWSResponse

        asked = json.loads(request.body or b"{}")
        if operation == "GetServiceQuota":
            reply = {"Quota": dict(self.QUOTA)}
        elif operation == "RequestServiceQuotaIncrease":
            record = {"Id": "req-%04d" % (len(self.filed) + 1), "ServiceCode": asked["ServiceCode"],
                      "QuotaCode": asked["QuotaCode"], "QuotaName": self.QUOTA["QuotaName"],
                      "DesiredValue": asked["DesiredValue"], "Status": "PENDING", "Requester": "kt"}
            self.filed.append(record)
            reply = {"RequestedQuota": record}
        else:
            return None

        class _Raw:
            def stream(self, **_):
                yield json.dumps(reply).encode()

        return AWSResponse("https://servicequotas.invalid/", 200, {"x-amzn-requestid": "r"}, _Raw())
