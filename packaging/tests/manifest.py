"""The Kubernetes Job manifest: it parses as YAML, is a batch/v1 Job with
completionMode Indexed, names the image that scripts/image.sh tags, runs as
a non-root user, mounts the documented /media, and gives every index a part
of as many as the completions. The README shows the same manifest. Prints
the container's shell command (for the image test to run).
usage: manifest.py MANIFEST README IMAGE"""
import re
import sys

import yaml

manifest_path, readme_path, image = sys.argv[1:4]


def fail(why):
    sys.exit(f"FAIL: {manifest_path}: {why}")


with open(manifest_path) as f:
    docs = list(yaml.safe_load_all(f))
if len(docs) != 1 or not isinstance(docs[0], dict):
    fail(f"{len(docs)} YAML documents, not one Job")
job = docs[0]
if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
    fail(f"a {job.get('apiVersion')} {job.get('kind')}, not a batch/v1 Job")
job_body = job["spec"]
if job_body.get("completionMode") != "Indexed":
    fail(f"completionMode is {job_body.get('completionMode')}, not Indexed")
pod = job_body["template"]["spec"]
containers = pod["containers"]
if len(containers) != 1:
    fail(f"{len(containers)} containers, not one")
container = containers[0]
if container.get("image") != image:
    fail(f"the image is {container.get('image')}, not {image} (what scripts/image.sh tags)")
if pod.get("securityContext", {}).get("runAsUser", 0) == 0:
    fail("the pod runs as root")
mounts = [m["mountPath"] for m in container.get("volumeMounts", [])]
if mounts != ["/media"]:
    fail(f"mounts {mounts}, not /media")
command = container["command"]
if command[:2] != ["sh", "-c"] or len(command) != 3:
    fail(f"the command is not sh -c SCRIPT: {command}")
parts = re.search(r"shard=\$JOB_COMPLETION_INDEX/(\d+) ", command[2])
if not parts or int(parts.group(1)) != job_body.get("completions"):
    fail(f"the shards do not match the {job_body.get('completions')} completions: {command[2]}")

# The README's copy: the indented block after "Kubernetes Indexed Job".
with open(readme_path) as f:
    readme = f.read()
block = re.search(r"^Kubernetes Indexed Job[^\n]*(?:\n[^\n]+)*\n\n((?:    .*\n|\n)+)", readme, re.M)
if not block:
    fail(f"{readme_path} shows no Kubernetes Indexed Job")
shown = "\n".join(line[4:] for line in block.group(1).splitlines())
try:
    same = yaml.safe_load(shown) == job
except yaml.YAMLError as e:
    fail(f"{readme_path}'s Kubernetes Indexed Job is not YAML: {e}")
if not same:
    fail(f"{readme_path}'s Kubernetes Indexed Job differs from the manifest")
print(command[2])
