"""Drives the test API server with the Kubernetes Python client.

Usage: python_client.py <base URL>. The server holds 1,200 IP pools p0000..p1199 in
crd.nerova.dev/v1 and a pod ns1/web. Prints one "ok <step>" line per check and exits 1 at the
first check that fails.
"""
import copy
import sys

from kubernetes import client, watch
from kubernetes.client.rest import ApiException

GROUP, VERSION, PLURAL = "crd.nerova.dev", "v1", "ippools"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)
    print("ok " + what)


def expect_status(code, reason, call):
    try:
        call()
    except ApiException as e:
        body = e.body if isinstance(e.body, str) else e.body.decode()
        check(e.status == code and ('"reason":"%s"' % reason) in body, "status %d %s" % (code, reason))
        return
    check(False, "expected status %d" % code)


def main():
    configuration = client.Configuration()
    configuration.host = sys.argv[1]
    api_client = client.ApiClient(configuration)
    custom = client.CustomObjectsApi(api_client)
    core = client.CoreV1Api(api_client)

    created = custom.create_cluster_custom_object(
        GROUP, VERSION, PLURAL,
        {"apiVersion": "crd.nerova.dev/v1", "kind": "IPPool", "metadata": {"name": "py"},
         "spec": {"cidr": "10.5.0.0/24"}})
    check(created["metadata"]["uid"] != "", "create")
    got = custom.get_cluster_custom_object(GROUP, VERSION, PLURAL, "py")
    check(got["spec"]["cidr"] == "10.5.0.0/24", "get")

    names, token, pages = [], None, 0
    while True:
        page = custom.list_cluster_custom_object(GROUP, VERSION, PLURAL, limit=500, _continue=token)
        pages += 1
        names.extend(item["metadata"]["name"] for item in page["items"])
        token = page["metadata"].get("continue")
        if not token:
            break
    check(pages == 3 and len(names) == 1201 and len(set(names)) == 1201, "list in pages")

    stale = copy.deepcopy(got)
    got["spec"]["cidr"] = "10.6.0.0/24"
    custom.replace_cluster_custom_object(GROUP, VERSION, PLURAL, "py", got)
    expect_status(409, "Conflict", lambda: custom.replace_cluster_custom_object(GROUP, VERSION, PLURAL, "py", stale))
    expect_status(404, "NotFound", lambda: custom.get_cluster_custom_object(GROUP, VERSION, PLURAL, "absent"))
    expect_status(409, "AlreadyExists", lambda: custom.create_cluster_custom_object(
        GROUP, VERSION, PLURAL, {"apiVersion": "crd.nerova.dev/v1", "kind": "IPPool", "metadata": {"name": "py"}}))
    expect_status(409, "Conflict", lambda: custom.delete_cluster_custom_object(
        GROUP, VERSION, PLURAL, "py", body=client.V1DeleteOptions(
            preconditions=client.V1Preconditions(uid="00000000-0000-4000-8000-000000000000"))))

    # Replays the events after the pool was created: its update first.
    w = watch.Watch()
    seen = []
    for event in w.stream(custom.list_cluster_custom_object, GROUP, VERSION, PLURAL,
                          resource_version=created["metadata"]["resourceVersion"], timeout_seconds=5,
                          allow_watch_bookmarks=True):
        seen.append((event["type"], event["object"]["metadata"]["name"]))
        w.stop()
    check(seen == [("MODIFIED", "py")], "watch from a revision")

    ns = core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name="pyns")))
    check(ns.metadata.uid is not None, "create namespace")
    nodes = core.list_node(limit=10)
    check(nodes.metadata.resource_version is not None, "list nodes")

    pod = api_client.call_api(
        "/api/v1/namespaces/{namespace}/pods/{name}/status", "PATCH",
        {"namespace": "ns1", "name": "web"}, [],
        {"Content-Type": "application/strategic-merge-patch+json", "Accept": "application/json"},
        body={"metadata": {"annotations": {"cni.nerova.dev/podIP": "10.0.0.5/32"}}},
        response_type="V1Pod", auth_settings=[], _return_http_data_only=True)
    check(pod.metadata.annotations["cni.nerova.dev/podIP"] == "10.0.0.5/32", "strategic merge patch of pod status")
    pod = core.patch_namespaced_pod("web", "ns1", [{"op": "add", "path": "/metadata/labels", "value": {"app": "web"}}])
    check(pod.metadata.labels == {"app": "web"}, "JSON patch of a pod")
    expect_status(422, "Invalid", lambda: core.patch_namespaced_pod(
        "web", "ns1", [{"op": "test", "path": "/metadata/labels/app", "value": "other"}]))
    print("PASS")


if __name__ == "__main__":
    main()
