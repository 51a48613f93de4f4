"""cookiecutter: a project template written at run time and rendered by its
Jinja2 environment, whose extensions cookiecutter names in strings
(slugify, jsonify, random strings, time, UUID); the generated files listed."""
import os
import tempfile

from cookiecutter.main import cookiecutter

TEMPLATE = {
    "cookiecutter.json": '{"project_name": "Tea Shop", "slug": "{{ cookiecutter.project_name|slugify }}",'
                         ' "version": "0.1", "license": ["MIT", "BSD"]}',
    "{{cookiecutter.slug}}/README.md": "# {{ cookiecutter.project_name }}\n\nversion {{ cookiecutter.version }}, "
                                       "{{ cookiecutter.license }}\n{{ {'a': 1}|jsonify }}\n"
                                       "{{ random_ascii_string(8)|length }}\n",
    "{{cookiecutter.slug}}/{{cookiecutter.slug|replace('-', '_')}}/__init__.py":
        '__version__ = "{{ cookiecutter.version }}"\n',
}

with tempfile.TemporaryDirectory() as folder:
    # cookiecutter keeps its replay files under the home directory.
    os.environ["HOME"] = folder
    template = os.path.join(folder, "template")
    for name, text in TEMPLATE.items():
        path = os.path.join(template, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    made = cookiecutter(template, no_input=True, output_dir=os.path.join(folder, "out"),
                        extra_context={"version": "2.0"}, default_config=True)
    print(os.path.relpath(made, folder))
    for root, dirs, files in sorted(os.walk(made)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            print("--", os.path.relpath(path, made))
            with open(path) as f:
                print(f.read(), end="")
